#ifndef KSTR_POLICYBROKER_SERVICE_THREADPOOL_H
#define KSTR_POLICYBROKER_SERVICE_THREADPOOL_H

#include <cstdint>

#include "Statistics.h"
#include "Task.h"
#include "Thread.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ProcessingContext;

// Workers that grow by one whenever a task arrives while all are busy (up
// to a limit, beyond which tasks wait in the queue), and retire after an
// idle wait while more than one is registered. A monitor thread creates and
// joins them. Execute may be called from any thread.
class ThreadPool {
 public:
  // Starts the monitor thread (SysException "pthread_create" when it cannot).
  // At most `maxWorkers` workers; the first submission that finds them all
  // busy logs a warning, as does the first after the pool was below it.
  explicit ThreadPool(const BackgroundTaskQueuePtr& background, std::uint32_t maxWorkers = 0xFFFFFFFFu);
  // Stops the monitor, which lets every queued task run, then stops and
  // joins every worker.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Execute(const ProcessingTaskPtr& task);
  // Queues a connection for a worker (a ServeTask owning it).
  void Serve(owning_ptr<ProcessingContext> ctxt);
  const Statistics& GetStatistics() const { return m_Statistics; }

 private:
  Statistics m_Statistics;
  bool m_limitLogged = false;  // guarded by the growth lock
  ProcessingTaskQueuePtr m_pServeQueue;
  MonitorTaskQueuePtr m_pMonitorQueue;
  owning_ptr<Thread> m_pMonitor;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
