#ifndef KSTR_POLICYBROKER_SERVICE_MONITORJOB_H
#define KSTR_POLICYBROKER_SERVICE_MONITORJOB_H

#include <cstdint>
#include <map>

#include "Statistics.h"
#include "Task.h"
#include "Thread.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The pool's monitor: creates workers on request, joins them when they
// report their end, and stops and joins them all when its loop ends. Its
// thread map and id counter are touched on the monitor thread only.
class MonitorJob {
 public:
  typedef std::map<int, owning_ptr<Thread>> ThreadMap;

  // Attaches its map to the monitor; on destruction stops and joins every
  // worker (aborting the process when the stop messages cannot be queued).
  class ThreadMapHolder {
   public:
    explicit ThreadMapHolder(MonitorJob& parent);
    ~ThreadMapHolder();
    ThreadMapHolder(const ThreadMapHolder&) = delete;
    ThreadMapHolder& operator=(const ThreadMapHolder&) = delete;

   private:
    MonitorJob& m_Parent;
    ThreadMap m_Map;
  };

  class CreateThreadTask : public Task<MonitorJob> {
   public:
    void Execute(MonitorJob& job) override { job.CreateThread(); }
  };

  class DeadThreadTask : public Task<MonitorJob> {
   public:
    explicit DeadThreadTask(int id) : m_ID(id) {}
    void Execute(MonitorJob& job) override { job.OnDeadThread(m_ID); }

   private:
    int m_ID;
  };

  MonitorJob(const ProcessingTaskQueuePtr& serve, const MonitorTaskQueuePtr& input,
             const BackgroundTaskQueuePtr& background, Statistics& statistics);

  // The monitor thread's body: 0, or all bits set after a logged exception.
  std::uintptr_t operator()();
  void MainLoop();
  void CreateThread();
  void OnDeadThread(int id);
  void StopAllThreads();

 private:
  ProcessingTaskQueuePtr m_pServe;
  MonitorTaskQueuePtr m_pInput;
  BackgroundTaskQueuePtr m_pBackground;
  ThreadMap* m_pThreads = nullptr;
  int m_LastID = 1;
  Statistics& m_Statistics;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
