#ifndef KSTR_POLICYBROKER_TESTHOOKPOINT_H
#define KSTR_POLICYBROKER_TESTHOOKPOINT_H

#include <atomic>

namespace kstr {
namespace PolicyBroker {
namespace test {
namespace detail {

extern std::atomic<int> g_armedFaults;
void FireFault(const char* operation);
// Subscription threads started and not yet joined.
extern std::atomic<int> g_unjoinedSubscriptions;

}  // namespace detail

// Where a client operation starts: raises a fault armed through
// PolicyClientTestHooks.h, if any.
inline void FaultPoint(const char* operation) {
  if (detail::g_armedFaults.load(std::memory_order_relaxed) != 0) detail::FireFault(operation);
}

}  // namespace test
}  // namespace PolicyBroker
}  // namespace kstr

#endif
