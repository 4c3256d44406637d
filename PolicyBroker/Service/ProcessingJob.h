#ifndef KSTR_POLICYBROKER_SERVICE_PROCESSINGJOB_H
#define KSTR_POLICYBROKER_SERVICE_PROCESSINGJOB_H

#include <cstdint>

#include "Statistics.h"
#include "SysTimeInterval.h"
#include "Task.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ProcessingContext;
class ServerShared;

// A worker: runs tasks from the work queue until a null task, an idle wait
// that ends while the pool may shrink, or a task that throws; then reports
// its end to the monitor.
class ProcessingJob {
 public:
  ProcessingJob(int id, const ProcessingTaskQueuePtr& input, const MonitorTaskQueuePtr& output,
                const BackgroundTaskQueuePtr& background, Statistics& statistics);

  // The worker thread's body: 0, or all bits set after a logged exception.
  std::uintptr_t operator()();
  void MainLoop();
  void OnExit();
  void MarkActivity(bool busy) { m_Statistics.MarkProcessingActivity(busy); }

  int GetID() const { return m_ID; }
  const BackgroundTaskQueuePtr& GetBackgroundQueue() const { return m_pBackground; }

  // Serves one connection to its end; the context is destroyed on return.
  void Serve(owning_ptr<ProcessingContext> ctxt);

  // Asks the scheduler to run `task` again `repeat` from now.
  void ScheduleRepeat(const ProcessingTaskPtr& task, const SysTimeInterval& repeat);

  // Reschedules its task when it goes out of scope (also by an exception),
  // unless the interval is 0.
  class Repeater {
   public:
    Repeater(ProcessingJob& job, const ProcessingTaskPtr& task, const SysTimeInterval& interval)
        : m_Job(job), m_pTask(task), m_Interval(interval) {}
    ~Repeater();
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;

   private:
    ProcessingJob& m_Job;
    ProcessingTaskPtr m_pTask;
    const SysTimeInterval& m_Interval;
  };

  // A connection waiting for a worker; destroying it unserved closes it.
  class ServeTask : public Task<ProcessingJob> {
   public:
    explicit ServeTask(owning_ptr<ProcessingContext> ctxt);
    ~ServeTask() override;
    void Execute(ProcessingJob& job) override;

   private:
    owning_ptr<ProcessingContext> m_pCtxt;
  };

  class CleanupStaleDataTask : public Task<ProcessingJob> {
   public:
    CleanupStaleDataTask(ServerShared& shared, const SysTimeInterval& repeat) : m_Shared(shared), m_Repeat(repeat) {}
    void Execute(ProcessingJob& job) override;

   private:
    ServerShared& m_Shared;
    const SysTimeInterval m_Repeat;
  };

  class ReplicationMonitorTask : public Task<ProcessingJob> {
   public:
    ReplicationMonitorTask(ServerShared& shared, const SysTimeInterval& repeat)
        : m_Shared(shared), m_VersionCheckRepeat(repeat) {}
    void Execute(ProcessingJob& job) override;

   private:
    ServerShared& m_Shared;
    const SysTimeInterval m_VersionCheckRepeat;
  };

  class ReplicationSyncCheckTask : public Task<ProcessingJob> {
   public:
    ReplicationSyncCheckTask(ServerShared& shared, const SysTimeInterval& repeat)
        : m_Shared(shared), m_SyncCheckRepeat(repeat) {}
    void Execute(ProcessingJob& job) override;

   private:
    ServerShared& m_Shared;
    const SysTimeInterval m_SyncCheckRepeat;
  };

  class ReplicationUpgradeCheckTask : public Task<ProcessingJob> {
   public:
    ReplicationUpgradeCheckTask(ServerShared& shared, const SysTimeInterval& repeat)
        : m_Shared(shared), m_UpgradeCheckRepeat(repeat) {}
    void Execute(ProcessingJob& job) override;

   private:
    ServerShared& m_Shared;
    const SysTimeInterval m_UpgradeCheckRepeat;
  };

  void CleanupStaleData(ServerShared& shared);
  // Each runs the replication tool once and tells whether to run again.
  bool ReplicationVersionCheck(ServerShared& shared);
  bool ReplicationSyncCheck(ServerShared& shared);
  bool ReplicationUpgradeCheck(ServerShared& shared);

 private:
  int m_ID;
  ProcessingTaskQueuePtr m_pInput;
  MonitorTaskQueuePtr m_pOutput;
  BackgroundTaskQueuePtr m_pBackground;
  Statistics& m_Statistics;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
