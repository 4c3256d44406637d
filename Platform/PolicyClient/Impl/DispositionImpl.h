#ifndef KSTR_POLICYBROKER_DISPOSITIONIMPL_H
#define KSTR_POLICYBROKER_DISPOSITIONIMPL_H

// Library-internal: the effective dispositions and sanctioned-apps settings
// behind IWebFiltering.
#include "IWebFiltering.h"
#include "ObjectNode.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

CategoryDispositionCollectionPtr EffectiveCategoryDispositions(const IRole& role, const ICategorySet& set);
ProtocolDispositionCollectionPtr EffectiveProtocolDispositions(const IRole& role, const IProtocolSet& set);
CollectionPtr<ISanctionedAppsSetting> SanctionedAppsSettings(const ObjectNode& root);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
