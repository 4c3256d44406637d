// The worker's serve task and the periodic maintenance tasks.
#include <memory>

#include "BackgroundJob.h"
#include "BasicException.h"
#include "DidFileExist.h"
#include "Global.h"
#include "KxTimePeriod.h"
#include "LoggerFactory.h"
#include "Process.h"
#include "ProcessingContext.h"
#include "ProcessingJob.h"
#include "ServerException.h"
#include "ServerShared.h"
#include "SysTime.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// A worker calls a task's Execute, which calls back into the job that runs it. The serve task uses
// up its connection, while a maintenance task comes round again through a Repeater, whose
// destructor passes the same task object and a due time to the background queue. The three
// replication tasks build their Repeater only after the tool's exit code has asked for another
// run, so a switch that is off or an exception from the check ends their series. Cleanup builds
// its own first and so repeats even after a failure.
const diag::KxLogger& s_tasksJobLogger = Logger::LoggerFactory<ProcessingJob>::GetLogger();
const diag::KxLogger& s_tasksRepeaterLogger = Logger::LoggerFactory<ProcessingJob::Repeater>::GetLogger();
const diag::KxLogger& s_tasksGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();
const diag::KxLogger& s_tasksMonitorLogger = Logger::LoggerFactory<ProcessingJob::ReplicationMonitorTask>::GetLogger();
const diag::KxLogger& s_tasksSyncLogger = Logger::LoggerFactory<ProcessingJob::ReplicationSyncCheckTask>::GetLogger();
const diag::KxLogger& s_tasksUpgradeLogger =
    Logger::LoggerFactory<ProcessingJob::ReplicationUpgradeCheckTask>::GetLogger();

// Nanoseconds go in and microseconds come out: one second, 1,000,000,000, is passed on as
// 1,000,000.
KxTimePeriod AsTimePeriod(const SysTimeInterval& interval) {
  return KxTimePeriod::FromMicroseconds(interval.Nanoseconds() / 1000);
}

// Runs the replication tool with `args` and returns its exit code.
int RunCorvale(const ServerShared& shared, const Process::Arguments& args) {
  owning_ptr<Process> process = Process::Create(shared.CorvaleFile(), args, nullptr, nullptr);
  // Holds the calling worker until the tool has ended; no time limit is passed.
  return process->DoWait().GetNormalCode();
}

}  // namespace

// The context is taken by value, so it is destroyed when Serve throws as well. Such an exception
// goes on through Execute to the worker's loop and ends that worker.
void ProcessingJob::Serve(owning_ptr<ProcessingContext> ctxt) { ctxt->Serve(); }

ProcessingJob::ServeTask::ServeTask(owning_ptr<ProcessingContext> ctxt) : m_pCtxt(std::move(ctxt)) {}

// Defaulted here and not in the header, which only forward-declares ProcessingContext: destroying
// m_pCtxt needs the complete type.
ProcessingJob::ServeTask::~ServeTask() = default;

// The move gives the connection away, so a serve task can be executed only once.
void ProcessingJob::ServeTask::Execute(ProcessingJob& job) { job.Serve(std::move(m_pCtxt)); }

void ProcessingJob::ScheduleRepeat(const ProcessingTaskPtr& task, const SysTimeInterval& repeat) {
  // Counted from now, the end of a run, so the run's own length adds to the period. The sum is
  // split into seconds and nanoseconds: 5,900,000,000 plus an interval of 200,000,000 gives
  // 6,100,000,000, which is 6 s and 100,000,000 ns.
  const std::uint64_t due = SysTime::Now().GetValue() + static_cast<std::uint64_t>(repeat.Nanoseconds());
  const SysTime when(static_cast<std::int64_t>(due / 1000000000u), static_cast<std::uint32_t>(due % 1000000000u));
  m_pBackground->Put(BackgroundTaskPtr(new BackgroundJob::ScheduleTask(task, when)));
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "Task scheduled for: " << when.Format("%Y-%m-%d %H:%M:%S", SysTime::Local));
}

// May run while another exception unwinds, and one leaving a destructor would terminate the
// process. A failure to schedule is therefore only logged, and the task does not come round again.
ProcessingJob::Repeater::~Repeater() {
  if (m_Interval.Nanoseconds() != 0) {
    try {
      m_Job.ScheduleRepeat(m_pTask, m_Interval);
    } catch (const std::exception& e) {
      DIAG_LOG(s_tasksRepeaterLogger, diag::LV_ERROR, ExceptionDescriptor(e));
    }
  }
}

void ProcessingJob::CleanupStaleDataTask::Execute(ProcessingJob& job) {
  // Must stand before the work: its destructor then reschedules the task also when the cleanup
  // throws.
  Repeater repeat(job, ProcessingTaskPtr(this, true), m_Repeat);
  job.CleanupStaleData(m_Shared);
}

// An exception other than database corruption passes through and ends this worker; the caller's
// Repeater has dealt with the next run by then.
void ProcessingJob::CleanupStaleData(ServerShared& shared) {
  try {
    shared.GetLocalDatastore().CleanupStaleData(AsTimePeriod(shared.ChangelistGracePeriod()),
                                                AsTimePeriod(shared.ViewGracePeriod()),
                                                AsTimePeriod(shared.AuditGracePeriod()));
  } catch (const PolicyDB::ServerException& e) {
    // A damaged store is told as the calls tell it, not at every period.
    if (e.GetType() != PolicyDB::ServerException::DatabaseCorruption) throw;
    shared.TellStoreDamage(e);
  }
}

// Exit code 0 means done here, the reverse of the sync and upgrade checks: any other code asks for
// another run.
bool ProcessingJob::ReplicationVersionCheck(ServerShared& shared) {
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "Running replication version check task ...");
  Process::Arguments args;
  args.AddArg("--stop-syncnodes");
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationVersionCheck - Executing task...");
  if (RunCorvale(shared, args) == 0) {
    DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationVersionCheck - Task executed, no need to schedule again");
    return false;
  }
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationVersionCheck - Task executed, will schedule again");
  return true;
}

bool ProcessingJob::ReplicationSyncCheck(ServerShared& shared) {
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationSyncCheck - Running replication sync check task ...");
  // The fraction of a second is cut off, not rounded: 90.7 s is passed as 90, and anything under
  // one second as 0.
  const double seconds = static_cast<double>(shared.ReplicationSyncCheckThreshold().Nanoseconds()) / 1e9;
  const std::int32_t threshold = static_cast<std::int32_t>(seconds);
  Process::Arguments args;
  args.AddArg("--check-sync");
  args.AddArg(std::to_string(threshold));
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationSyncCheck - Threshold: " << threshold);
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationSyncCheck - Executing task...");
  // Only exit code 0 keeps the series going; any other code ends it.
  if (RunCorvale(shared, args) == 0) {
    DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationSyncCheck - Task executed, will schedule again");
    return true;
  }
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationSyncCheck - Task executed, no need to schedule again");
  return false;
}

bool ProcessingJob::ReplicationUpgradeCheck(ServerShared& shared) {
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationUpgradeCheck - Running replication upgrade check task ...");
  Process::Arguments args;
  args.AddArg("--check-upgrade");
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationUpgradeCheck - Executing task...");
  if (RunCorvale(shared, args) == 0) {
    DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationUpgradeCheck - Task executed, will schedule again");
    return true;
  }
  DIAG_LOG(s_tasksJobLogger, diag::LV_INFO, "ReplicationUpgradeCheck - Task executed, no need to schedule again");
  return false;
}

void ProcessingJob::ReplicationMonitorTask::Execute(ProcessingJob& job) {
  if (!m_Shared.ReplicationVersionCheckSwitch()) {
    DIAG_LOG(s_tasksGlobalLogger, diag::LV_INFO, "Replication version check is off");
    return;
  }
  DIAG_LOG(s_tasksGlobalLogger, diag::LV_INFO,
           "Replication version check is on, period: " << m_Shared.ReplicationVersionCheckPeriod());
  // A missing tool ends the series without a Repeater, so the file appearing later does not
  // restart it.
  if (!DidFileExist(m_Shared.CorvaleFile())) {
    DIAG_LOG(s_tasksMonitorLogger, diag::LV_ERROR, "Cannot find Corvale, cannot start replication version check task");
    return;
  }
  if (job.ReplicationVersionCheck(m_Shared)) {
    // Schedules at the end of this block, after the message below is logged.
    Repeater repeat(job, ProcessingTaskPtr(this, true), m_VersionCheckRepeat);
    DIAG_LOG(s_tasksMonitorLogger, diag::LV_ERROR,
             "Failed to unsubscribe some replica node with different version, will try again");
  } else {
    DIAG_LOG(s_tasksMonitorLogger, diag::LV_INFO, "Replication version check task ran successfully");
  }
}

void ProcessingJob::ReplicationSyncCheckTask::Execute(ProcessingJob& job) {
  // Read again at each run, so a series stops at the first run that finds the switch off.
  if (!m_Shared.ReplicationSyncCheckSwitch()) {
    DIAG_LOG(s_tasksGlobalLogger, diag::LV_INFO, "CheckSync - Replication sync check is off");
    return;
  }
  DIAG_LOG(s_tasksSyncLogger, diag::LV_INFO, "CheckSync - Executing job... ");
  if (job.ReplicationSyncCheck(m_Shared)) {
    Repeater repeat(job, ProcessingTaskPtr(this, true), m_SyncCheckRepeat);
  }
}

void ProcessingJob::ReplicationUpgradeCheckTask::Execute(ProcessingJob& job) {
  if (!m_Shared.ReplicationUpgradeCheckSwitch()) {
    DIAG_LOG(s_tasksGlobalLogger, diag::LV_INFO, "CheckUpgrade - Replication upgrade check is off");
    return;
  }
  DIAG_LOG(s_tasksUpgradeLogger, diag::LV_INFO, "CheckUpgrade - Executing job... ");
  // As with the sync check, the Repeater exists only once the tool has returned 0, and schedules
  // as its block closes.
  if (job.ReplicationUpgradeCheck(m_Shared)) {
    Repeater repeat(job, ProcessingTaskPtr(this, true), m_UpgradeCheckRepeat);
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
