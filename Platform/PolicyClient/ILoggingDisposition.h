#ifndef KSTR_POLICYBROKER_MXE_ILOGGINGDISPOSITION_H
#define KSTR_POLICYBROKER_MXE_ILOGGINGDISPOSITION_H

#include <cstdint>

#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// The localised name of a logged disposition; its external id is the
// disposition number of the log records.
class ILoggingDisposition : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kLoggingDispositionType;
};

// A new logging disposition kept by `role` (external ids are unique per
// owner, so two with one id need two owners).
refcnt_ptr<ILoggingDisposition> AddLoggingDisposition(IRole& role, std::int32_t extID, const LocString& name);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
