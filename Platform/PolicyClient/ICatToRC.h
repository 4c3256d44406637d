#ifndef KSTR_POLICYBROKER_MXE_ICATTORC_H
#define KSTR_POLICYBROKER_MXE_ICATTORC_H

#include "ICategory.h"
#include "IRiskClass.h"
#include "ListCollection.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// One category-to-risk-class link. A role's own links are kept in the role
// object, in order; an unset link withdraws a pair that a role above set.
class ICatToRC : public IObject {
 public:
  virtual refcnt_ptr<IRiskClass> GetRiskClass() const = 0;
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;
  // False for an unset link (only in a role's own links).
  virtual bool IsSet() const = 0;
  // The role that holds the link.
  virtual refcnt_ptr<IRole> GetOwner() const = 0;
};

using CatToRCCollectionPtr = ListCollectionPtr<refcnt_ptr<ICatToRC>>;

// Appends a link to `role`'s own links (checks the role out). The pair is
// the category and risk class numbers; the objects may belong to any role.
void AddCatToRC(IRole& role, const ICategory& category, const IRiskClass& riskClass, bool set);
// `role`'s own links, set and unset, in order.
CatToRCCollectionPtr GetOwnCatToRCs(const IRole& role);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
