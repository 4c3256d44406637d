/*
 * Lets a test make a named client operation fail on demand. ArmFault queues a callable under an
 * operation name, the FaultPoint call in that operation reaches FireFault, and FireFault takes the
 * oldest callable out of the queue and runs it. One mutex guards the queues, while an atomic count
 * of queued faults lets FaultPoint skip the mutex when nothing is armed.
 */
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "PolicyClientTestHooks.h"
#include "TestHookPoint.h"

namespace kstr {
namespace PolicyBroker {
namespace test {

namespace detail {
std::atomic<int> g_armedFaults{0};
std::atomic<int> g_unjoinedSubscriptions{0};
}  // namespace detail

namespace {

// ArmFault accepts these names and no others, so a new FaultPoint needs its exact string added
// here before a test can arm it.
const char* const kOperations[] = {"CreateWorkspace", "CreateView", "Advance", "GetAllObjects",
                                   "GetObject",       "Checkin",    "Revert",  "Ping",
                                   "ReadMember",      "ReadExceptionRules"};

struct Faults {
  std::mutex mutex;
  std::map<std::string, std::deque<std::function<void()>>> pending;
};
// A per-thread depth rather than a flag: nested suspensions end with the outermost one, and other
// threads still meet their faults.
thread_local int t_suspended = 0;

Faults& TheFaults() {
  static Faults f;
  return f;
}

}  // namespace

void ArmFault(const std::string& operation, std::function<void()> raise) {
  bool known = false;
  for (const char* op : kOperations) known = known || operation == op;
  // A misspelt name would otherwise arm a fault that never fires.
  if (!known) throw std::invalid_argument("no client fault point \"" + operation + "\"");
  if (!raise) throw std::invalid_argument("empty fault for \"" + operation + "\"");
  Faults& f = TheFaults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pending[operation].push_back(std::move(raise));
  detail::g_armedFaults.fetch_add(1, std::memory_order_relaxed);
}

void ClearFaults() {
  Faults& f = TheFaults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pending.clear();
  detail::g_armedFaults.store(0, std::memory_order_relaxed);
}

int UnjoinedSubscriptionThreads() { return detail::g_unjoinedSubscriptions.load(); }

ScopedFaultSuspension::ScopedFaultSuspension() { ++t_suspended; }
ScopedFaultSuspension::~ScopedFaultSuspension() { --t_suspended; }

void detail::FireFault(const char* operation) {
  if (t_suspended != 0) return;
  std::function<void()> raise;
  {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.pending.find(operation);
    // The armed count covers all operations together. With one fault armed for "Ping", a Checkin
    // gets this far too, finds no queue of its own and goes on normally.
    if (it == f.pending.end() || it->second.empty()) return;
    raise = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) f.pending.erase(it);
    g_armedFaults.fetch_sub(1, std::memory_order_relaxed);
  }
  raise();  // outside the lock: it throws
}

}  // namespace test
}  // namespace PolicyBroker
}  // namespace kstr
