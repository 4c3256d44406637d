#ifndef KXPOLICYEXCEPTIONLIST_H
#define KXPOLICYEXCEPTIONLIST_H

#include "KxPolicyException.h"
#include "KxSmartUrlList.h"

// For one URL key the exception of the lower role precedence number wins; on
// equal numbers a later blocking one (moreRestrictive) or a later permitting
// one (otherwise) replaces the kept one.
template <>
inline bool KxSmartUrlList<const KxPolicyException*>::ShouldOverride(const KxPolicyException* const& original,
                                                                    const KxPolicyException* const& added,
                                                                    bool moreRestrictive) const {
  if (original->GetRolePrecedence() != added->GetRolePrecedence()) {
    return original->GetRolePrecedence() > added->GetRolePrecedence();
  }
  return moreRestrictive ? added->IsBlocked() : !added->IsBlocked();
}

typedef KxSmartUrlList<const KxPolicyException*> KxPolicyExceptionList;

#endif
