/*
 * Hands tasks to a thread pool as they fall due. Each pass waits for a command until the top
 * task's time; a command runs on the loop's own thread, a due task goes to the pool. A null
 * command ends the loop.
 */
#include "BackgroundJob.h"

#include "BasicException.h"
#include "LoggerFactory.h"
#include "ThreadPool.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_backgroundJobLogger = Logger::LoggerFactory<BackgroundJob>::GetLogger();

}  // namespace

void BackgroundJob::TaskHolder::Send(ThreadPool& pool) const { pool.Execute(m_pTask); }

std::uintptr_t BackgroundJob::operator()() {
  try {
    MainLoop();
    return 0;
  } catch (const std::exception& e) {
    DIAG_LOG(s_backgroundJobLogger, diag::LV_ERROR, ExceptionDescriptor(e));
    return ~std::uintptr_t{0};
  }
}

void BackgroundJob::MainLoop() {
  while (RunOnce()) {
  }
}

bool BackgroundJob::RunOnce() {
  const std::uint32_t interval = GetWaitInterval();
  // With 0 the top task is already due, so it goes out before another command is taken.
  if (interval != 0) {
    BackgroundTaskPtr command;
    if (m_pCommands->GetWithTimeout(interval < m_MaxWait ? interval : m_MaxWait, command)) {
      if (!command) return false;
      command->Execute(*this);
      return true;
    }
    // A wait capped at 2^32-1 ms can end before a far task is due.
    if (!m_Tasks.empty() && GetWaitInterval() != 0) return true;
  }
  if (!m_Tasks.empty()) {
    // Copied because pop() destroys the element that top() refers to.
    const TaskHolder top = m_Tasks.top();
    m_Tasks.pop();
    top.Send(m_Executor);
  } else {
    DIAG_LOG(s_backgroundJobLogger, diag::LV_ERROR, "m_Tasks is empty.");
  }
  return true;
}

void BackgroundJob::Schedule(const ProcessingTaskPtr& task, const SysTime& when) { m_Tasks.push(TaskHolder(task, when)); }

std::uint32_t BackgroundJob::GetWaitInterval() const {
  if (m_Tasks.empty()) return 0xFFFFFFFFu;
  const std::uint64_t now = SysTime::Now().GetValue();
  const std::uint64_t due = m_Tasks.top().When().GetValue();
  // Checked first, since the unsigned subtraction below would wrap for a past time.
  if (now >= due) return 0;
  const double ms = static_cast<double>(due - now) / 1e9 * 1000.0;
  // The cast drops fractions: 2,500,000 ns gives 2 ms, and under 1 ms gives 0, which counts as
  // due.
  return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
