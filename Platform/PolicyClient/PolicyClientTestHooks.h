#ifndef KSTR_POLICYBROKER_POLICYCLIENTTESTHOOKS_H
#define KSTR_POLICYBROKER_POLICYCLIENTTESTHOOKS_H

#include <functional>
#include <string>

// Fault points of the client library, for tests only: production code never
// includes this header. While nothing is armed a fault point costs one
// relaxed atomic load.

namespace kstr {
namespace PolicyBroker {
namespace test {

// Arms a one-shot fault: the next time any workspace or view of this process
// reaches `operation`, `raise` runs on that thread before the operation does
// anything, and is meant to throw. Faults armed for one operation fire in the
// order armed. Operations: "CreateWorkspace", "CreateView", "Advance",
// "GetAllObjects", "GetObject", "Checkin", "Revert", "Ping" (a cycle of the
// subscription thread; the exception reaches INotify::OnException) and
// "ReadMember" (a client's IsForPolicy, an extension set's GetFileType,
// GetEffectiveCatToRCs) and "ReadExceptionRules" (a role's policy-exception
// rules). Throws std::invalid_argument for any other name.
// Thread-safe.
void ArmFault(const std::string& operation, std::function<void()> raise);

// Drops every armed fault. Thread-safe.
void ClearFaults();

// Subscription threads of this process started and not yet joined; one
// stopped from its own callback counts until it is joined. Thread-safe.
int UnjoinedSubscriptionThreads();

// While one exists, no fault fires on the thread that made it (armed faults
// stay armed): for a fixture's own work through the client.
class ScopedFaultSuspension {
 public:
  ScopedFaultSuspension();
  ~ScopedFaultSuspension();
  ScopedFaultSuspension(const ScopedFaultSuspension&) = delete;
  ScopedFaultSuspension& operator=(const ScopedFaultSuspension&) = delete;
};

}  // namespace test
}  // namespace PolicyBroker
}  // namespace kstr

#endif
