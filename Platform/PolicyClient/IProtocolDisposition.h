#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLDISPOSITION_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLDISPOSITION_H

#include <cstdint>

#include "IDispositions.h"
#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The data of a protocol disposition: action, log flag, bandwidth (the
// value type the protocol sets store).
using IProtocolDispositionData = ProtocolDisposition;

// A named protocol disposition of one role, assigned to protocols in the
// role's protocol sets and template. Assigning copies its data into the
// set's entry.
class IProtocolDisposition : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolDispositionType;
  virtual IProtocolDispositionData GetData() const = 0;
  ProtocolDisposition::Action GetAction() const { return static_cast<ProtocolDisposition::Action>(GetData().GetAction()); }
  bool GetLog() const { return GetData().GetLog(); }
  BandwidthOptimization GetBandwidth() const { return GetData().GetBandwidth(); }
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
