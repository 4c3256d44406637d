#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLNOTIFICATION_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLNOTIFICATION_H

#include <cstdint>

#include "IProtocolSet.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A role's request to be told about traffic of one protocol.
class IProtocolNotification : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolNotificationType;
  // The protocol, or null when it is gone.
  virtual refcnt_ptr<IProtocol> GetProtocol() const = 0;
};

// A new notification of `role` for `protocol` (IllegalOperation when null).
refcnt_ptr<IProtocolNotification> AddProtocolNotification(IRole& role, const IProtocol* protocol);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
