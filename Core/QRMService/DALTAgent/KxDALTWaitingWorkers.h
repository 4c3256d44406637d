#ifndef KXDALTWAITINGWORKERS_H
#define KXDALTWAITINGWORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KxDirectoryServiceBase.h"
#include "KxLogger.h"
#include "KxOutsideWait.h"
#include "KxSmartProxy.h"

class KxDALTConnection;
class KxDALTWorker;

// The threads on which an integration server decides the requests that must
// wait on an outside answer (KxOutsideWait): its event loops and receivers
// serve everything else themselves and hand such a request here, so one
// partner's wait never holds another's decision. At most `limit` threads
// (MaxDALTConnections), started as requests need them, each with its own
// worker (dispatcher, buffers) and connection record, which the connection
// statistics report; at most `limit` requests wait for a thread. A request
// offered to a full set is refused: the caller decides it at once, with the
// peer counted as unavailable, and the set logs that it is full (once a
// minute at most, with its counts).
//
// A thread that has waited `idle` for a job ends (with its worker and
// record), so the set shrinks back once the waits are over.
//
// A job runs on a waiting thread in kWait mode (every outside wait has its
// own deadline), or in kRefuse mode once Stop has begun. Submit may come
// from any thread; Stop and the destructor from the owner's.
class KxDALTWaitingWorkers {
 public:
  // The request's work: decide with `worker`, record stages in `record`,
  // in `mode`, and deliver the answer. Must not throw.
  using Job = std::function<void(KxDALTWorker& worker, KxDALTConnection& record, KxOutsideWait::Mode mode)>;

  static constexpr std::chrono::milliseconds kDefaultIdle{60000};

  // `proxy` (not owned) must outlive the set.
  KxDALTWaitingWorkers(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy, int limit,
                       std::chrono::milliseconds idle = kDefaultIdle);
  ~KxDALTWaitingWorkers();
  KxDALTWaitingWorkers(const KxDALTWaitingWorkers&) = delete;
  KxDALTWaitingWorkers& operator=(const KxDALTWaitingWorkers&) = delete;

  // Queues `job`; false (the job dropped) when the set is full or stopping.
  bool Submit(Job job);
  // Refuses new jobs, runs those queued in kRefuse mode and waits until
  // every thread has ended. Idempotent.
  void Stop();

  // Threads serving now.
  int Threads() const;
  std::uint64_t Refused() const;

 private:
  void Serve();
  void ReportFull(int busy, size_t queued);
  static void JoinAll(std::vector<std::thread>& threads);

  KxSmartProxy<KxDirectoryServiceCacheBase>* m_proxy;
  const int m_limit;
  const std::chrono::milliseconds m_idleEnd;
  kstr::diag::KxLogger m_logger;
  mutable std::mutex m_lock;  // guards every member below
  std::condition_variable m_work;
  std::condition_variable m_endedSignal;  // a thread has left m_running
  std::deque<Job> m_queue;
  std::map<std::thread::id, std::thread> m_running;  // not yet ending
  std::vector<std::thread> m_ended;                  // ending or ended, to be joined
  int m_threads = 0;  // serving; an idle one counts itself out as it ends
  int m_idle = 0;
  bool m_stopping = false;
  std::uint64_t m_refused = 0;
  std::int64_t m_lastFullReport = 0;  // seconds; 0 for never
};

#endif
