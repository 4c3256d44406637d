#ifndef KSTR_POLICYBROKER_CATTORCIMPL_H
#define KSTR_POLICYBROKER_CATTORCIMPL_H

#include "ICatToRC.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// IWebFiltering::GetEffectiveCatToRCs, for the web-filtering facade.
CatToRCCollectionPtr EffectiveCatToRCs(const IRole& role);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
