/*
 * Hands tasks to the workers through one queue and asks the monitor thread for more workers
 * through another. The destructor ends the monitor with a null task and joins it while the queues
 * and counters it uses still exist.
 */
#include "ThreadPool.h"

#include <mutex>

#include "Joiner.h"
#include "LoggerFactory.h"
#include "MonitorJob.h"
#include "ProcessingContext.h"
#include "ProcessingJob.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

namespace {

const diag::KxLogger& s_poolLogger = Logger::LoggerFactory<ThreadPool>::GetLogger();

}  // namespace

ThreadPool::ThreadPool(const BackgroundTaskQueuePtr& background, std::uint32_t maxWorkers)
    : m_Statistics(maxWorkers),
      m_pServeQueue(new TaskQueue<ProcessingJob>), m_pMonitorQueue(new TaskQueue<MonitorJob>) {
  MonitorJob monitor(m_pServeQueue, m_pMonitorQueue, background, m_Statistics);
  m_pMonitor = Thread::Start(monitor);
}

ThreadPool::~ThreadPool() {
  m_pMonitorQueue->Put(MonitorTaskPtr());
  Joiner::Join(m_pMonitor);
}

void ThreadPool::Execute(const ProcessingTaskPtr& task) {
  std::lock_guard<std::mutex> lock(m_Statistics.GrowthLock());
  // With a limit of 2, a submission at 1 busy of 1 asks for a worker; at 2 of 2 it warns once, and
  // later ones queue silently until the pool can grow again.
  if (m_Statistics.NeedMoreThreads()) {
    m_pMonitorQueue->Put(MonitorTaskPtr(new MonitorJob::CreateThreadTask));
    m_limitLogged = false;
  } else if (m_Statistics.AtWorkerLimit() && !m_limitLogged) {
    m_limitLogged = true;
    DIAG_LOG(s_poolLogger, diag::LV_WARN,
             "Worker limit of " << m_Statistics.GetMaxCount() << " reached: tasks wait for a free worker");
  }
  m_pServeQueue->Put(task);
}

void ThreadPool::Serve(owning_ptr<ProcessingContext> ctxt) {
  Execute(ProcessingTaskPtr(new ProcessingJob::ServeTask(std::move(ctxt))));
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
