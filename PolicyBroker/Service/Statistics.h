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
  // `maxWorkers` (at least 1) bounds the registered workers.
  explicit Statistics(std::uint32_t maxWorkers = 0xFFFFFFFFu) : m_MaxCount(maxWorkers ? maxWorkers : 1) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  void RegisterProcessing(bool add) { add ? ++m_TotalCount : --m_TotalCount; }
  void MarkProcessingActivity(bool busy) { busy ? ++m_ActiveCount : --m_ActiveCount; }
  // Every worker is busy and the pool may still grow.
  bool NeedMoreThreads() const { return AllBusy() && m_TotalCount.load() < m_MaxCount; }
  // Every worker is busy and no more may be made: tasks wait in the queue.
  bool AtWorkerLimit() const { return AllBusy() && m_TotalCount.load() >= m_MaxCount; }
  std::uint32_t GetMaxCount() const { return m_MaxCount; }
  // A worker is idle and another would stay (the limit plays no part).
  bool NeedFewerThreads() const { return !AllBusy() && m_TotalCount.load() > 1; }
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
  bool AllBusy() const { return m_ActiveCount.load() >= m_TotalCount.load(); }

  const std::uint32_t m_MaxCount;
  std::atomic<std::uint32_t> m_ActiveCount{0};
  std::atomic<std::uint32_t> m_TotalCount{0};
  std::mutex m_growthLock;
  static std::atomic<std::int64_t> s_timeoutForTests;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
