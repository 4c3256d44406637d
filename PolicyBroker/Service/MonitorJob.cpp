#include "MonitorJob.h"

#include <cstdlib>
#include <mutex>

#include "BasicException.h"
#include "Joiner.h"
#include "LoggerFactory.h"
#include "ProcessingJob.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_logger = Logger::LoggerFactory<MonitorJob>::GetLogger();
const diag::KxLogger& s_holderLogger = Logger::LoggerFactory<MonitorJob::ThreadMapHolder>::GetLogger();

}  // namespace

MonitorJob::ThreadMapHolder::ThreadMapHolder(MonitorJob& parent) : m_Parent(parent) {
  m_Parent.m_pThreads = &m_Map;
}

MonitorJob::ThreadMapHolder::~ThreadMapHolder() {
  try {
    m_Parent.StopAllThreads();
  } catch (const std::exception& e) {
    DIAG_LOG(s_holderLogger, diag::LV_ERROR, "Unable to send stop signal to worker threads, " << DescribeException(e));
    std::abort();
  }
  m_Parent.m_pThreads = nullptr;
  for (auto& entry : m_Map) Joiner::Join(entry.second);
  m_Map.clear();
}

MonitorJob::MonitorJob(const ProcessingTaskQueuePtr& serve, const MonitorTaskQueuePtr& input,
                       const BackgroundTaskQueuePtr& background, Statistics& statistics)
    : m_pServe(serve), m_pInput(input), m_pBackground(background), m_Statistics(statistics) {}

std::uintptr_t MonitorJob::operator()() {
  try {
    MainLoop();
    return 0;
  } catch (const std::exception& e) {
    DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
    return ~std::uintptr_t{0};
  }
}

void MonitorJob::MainLoop() {
  ThreadMapHolder holder(*this);
  CreateThread();
  for (;;) {
    MonitorTaskPtr request = m_pInput->Get();
    if (!request) break;
    request->Execute(*this);
  }
}

void MonitorJob::CreateThread() {
  // Requests made in a burst, each seeing room, stop at the limit.
  if (m_Statistics.GetTotalCount() >= m_Statistics.GetMaxCount()) return;
  const int id = m_LastID++;
  owning_ptr<Thread>& slot = (*m_pThreads)[id];
  try {
    ProcessingJob job(id, m_pServe, m_pInput, m_pBackground, m_Statistics);
    owning_ptr<Thread> thread = Thread::Start(job);
    Joiner::Join(slot);
    slot = std::move(thread);
    m_Statistics.RegisterProcessing(true);
    DIAG_LOG(s_logger, diag::LV_INFO, "created new thread");
  } catch (const std::exception& e) {
    DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
    Joiner::Join(slot);
    m_pThreads->erase(id);
  }
}

void MonitorJob::OnDeadThread(int id) {
  auto it = m_pThreads->find(id);
  if (it != m_pThreads->end()) {
    Joiner::Join(it->second);
    m_pThreads->erase(it);
  }
  // A task submitted after this worker chose to retire, but before its count
  // fell, asked for no worker; without one it would wait for the next
  // submission. Under the growth lock a submission either comes before this
  // look (its task is seen) or after the count fell (it asks itself).
  bool stranded = false;
  {
    std::lock_guard<std::mutex> lock(m_Statistics.GrowthLock());
    m_Statistics.RegisterProcessing(false);
    stranded = m_pServe->Size() > 0 && m_Statistics.NeedMoreThreads();
  }
  if (stranded) CreateThread();
}

void MonitorJob::StopAllThreads() {
  if (!m_pThreads) return;
  for (std::size_t i = 0; i < m_pThreads->size(); ++i) m_pServe->Put(ProcessingTaskPtr());
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
