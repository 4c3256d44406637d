#ifndef KSTR_POLICYBROKER_SERVICE_BACKGROUNDJOB_H
#define KSTR_POLICYBROKER_SERVICE_BACKGROUNDJOB_H

#include <cstdint>
#include <queue>
#include <vector>

#include "SysTime.h"
#include "Task.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ThreadPool;

// The background scheduler: keeps repeat requests ordered by due time and
// hands each task to the pool when it is due. Its schedule is touched on the
// scheduler thread only; other threads reach it through the command queue.
class BackgroundJob {
 public:
  class TaskHolder {
   public:
    TaskHolder(const ProcessingTaskPtr& task, const SysTime& when) : m_pTask(task), m_When(when) {}
    // True when this holder is due later than `other` (earliest on top).
    bool operator<(const TaskHolder& other) const { return m_When.GetValue() > other.m_When.GetValue(); }
    void Send(ThreadPool& pool) const;
    const SysTime& When() const { return m_When; }

   private:
    ProcessingTaskPtr m_pTask;
    SysTime m_When;
  };
  typedef std::priority_queue<TaskHolder> ProcessingQueue;

  // The one command: put a task into the schedule.
  class ScheduleTask : public Task<BackgroundJob> {
   public:
    ScheduleTask(const ProcessingTaskPtr& task, const SysTime& when) : m_pTask(task), m_When(when) {}
    void Execute(BackgroundJob& job) override { job.Schedule(m_pTask, m_When); }
    const ProcessingTaskPtr& GetTask() const { return m_pTask; }
    const SysTime& When() const { return m_When; }

   private:
    const ProcessingTaskPtr m_pTask;
    const SysTime m_When;
  };

  BackgroundJob(ThreadPool& executor, const BackgroundTaskQueuePtr& commands)
      : m_Executor(executor), m_pCommands(commands) {}

  // The scheduler thread's body: 0 after a stop command, all bits set after
  // a logged exception.
  std::uintptr_t operator()();
  void MainLoop();
  // One pass of the loop; false once a stop command arrived.
  bool RunOnce();
  void Schedule(const ProcessingTaskPtr& task, const SysTime& when);
  // Milliseconds until the earliest due task; 4294967295 when none.
  std::uint32_t GetWaitInterval() const;
  std::size_t Scheduled() const { return m_Tasks.size(); }
  // Test seam: caps each command wait (the schedule's due times still rule).
  void SetMaxWaitForTests(std::uint32_t milliseconds) { m_MaxWait = milliseconds; }

 private:
  ThreadPool& m_Executor;
  ProcessingQueue m_Tasks;
  BackgroundTaskQueuePtr m_pCommands;
  std::uint32_t m_MaxWait = 0xFFFFFFFFu;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
