#ifndef KSTR_POLICYBROKER_MXE_IRISKCLASS_H
#define KSTR_POLICYBROKER_MXE_IRISKCLASS_H

#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A risk class of a role; its external id is the risk class number.
class IRiskClass : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kRiskClassType;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
