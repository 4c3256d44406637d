#include "ProcessingJob.h"


#include "BasicException.h"
#include "LoggerFactory.h"
#include "MonitorJob.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_logger = Logger::LoggerFactory<ProcessingJob>::GetLogger();

// Keeps the busy counter right when a task throws.
class ActivityMark {
 public:
  explicit ActivityMark(ProcessingJob& job) : m_job(job) { m_job.MarkActivity(true); }
  ~ActivityMark() { m_job.MarkActivity(false); }

 private:
  ProcessingJob& m_job;
};

}  // namespace

ProcessingJob::ProcessingJob(int id, const ProcessingTaskQueuePtr& input, const MonitorTaskQueuePtr& output,
                             const BackgroundTaskQueuePtr& background, Statistics& statistics)
    : m_ID(id), m_pInput(input), m_pOutput(output), m_pBackground(background), m_Statistics(statistics) {}

std::uintptr_t ProcessingJob::operator()() {
  try {
    MainLoop();
  } catch (const std::exception& e) {
    DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
    OnExit();
    return ~std::uintptr_t{0};
  } catch (...) {
    OnExit();
    throw;
  }
  OnExit();
  return 0;
}

void ProcessingJob::MainLoop() {
  for (;;) {
    ProcessingTaskPtr task;
    if (m_pInput->GetWithTimeout(m_Statistics.GetProcessingTimeout(), task)) {
      if (!task) break;
      ActivityMark mark(*this);
      // A task put while this worker was still counted idle asked for no new
      // worker; a kept-alive connection may hold this one for long, so the
      // last worker to become busy asks for the tasks still waiting.
      if (m_pInput->Size() > 0 && m_Statistics.NeedMoreThreads()) {
        m_pOutput->Put(MonitorTaskPtr(new MonitorJob::CreateThreadTask));
      }
      task->Execute(*this);
    } else if (m_Statistics.NeedFewerThreads()) {
      DIAG_LOG(s_logger, diag::LV_DEBUG, "Worker thread " << m_ID << " timed out");
      break;
    }
  }
}

void ProcessingJob::OnExit() { m_pOutput->Put(MonitorTaskPtr(new MonitorJob::DeadThreadTask(m_ID))); }

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
