#ifndef KSTR_POLICYBROKER_SERVICE_STATISTICS_H
#define KSTR_POLICYBROKER_SERVICE_STATISTICS_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The pool's two counters, changed only by atomic read-modify-write and read
// without a lock: a momentary inconsistency only asks for one worker more or
// keeps one longer.
class Statistics {
 public:
  void RegisterProcessing(bool add) { add ? ++m_TotalCount : --m_TotalCount; }
  void MarkProcessingActivity(bool busy) { busy ? ++m_ActiveCount : --m_ActiveCount; }
  bool NeedMoreThreads() const { return m_ActiveCount.load() >= m_TotalCount.load(); }
  bool NeedFewerThreads() const { return !NeedMoreThreads() && m_TotalCount.load() > 1; }
  // A worker's idle wait in milliseconds: 60000.
  std::int64_t GetProcessingTimeout() const {
    const std::int64_t shortened = s_timeoutForTests.load();
    return shortened ? shortened : 60000;
  }

  std::uint32_t GetActiveCount() const { return m_ActiveCount.load(); }
  std::uint32_t GetTotalCount() const { return m_TotalCount.load(); }

  // Held by a submission across its growth check and its queueing, and by
  // the monitor across a worker's deregistration and its look for a task
  // that no worker will take: so one of the two always sees the other.
  std::mutex& GrowthLock() { return m_growthLock; }

  // Test seam: a shorter idle wait (0 restores 60000).
  static void SetProcessingTimeoutForTests(std::int64_t milliseconds) { s_timeoutForTests = milliseconds; }

 private:
  std::atomic<std::uint32_t> m_ActiveCount{0};
  std::atomic<std::uint32_t> m_TotalCount{0};
  std::mutex m_growthLock;
  static std::atomic<std::int64_t> s_timeoutForTests;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
