#include "KxDALTWaitingWorkers.h"

#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "KxDALTConnection.h"
#include "KxDALTWorker.h"

namespace {
constexpr std::int64_t kFullReportSeconds = 60;
}  // namespace

KxDALTWaitingWorkers::KxDALTWaitingWorkers(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy, int limit,
                                           std::chrono::milliseconds idle)
    : m_proxy(proxy), m_limit(limit < 1 ? 1 : limit), m_idleEnd(idle), m_logger("FilteringService.DALT") {}

KxDALTWaitingWorkers::~KxDALTWaitingWorkers() { Stop(); }

bool KxDALTWaitingWorkers::Submit(Job job) {
  bool start = false;
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_stopping) return false;
    ended.swap(m_ended);
    const int busy = m_threads - m_idle;
    if (m_queue.size() >= static_cast<size_t>(m_limit)) {
      ++m_refused;
      const size_t queued = m_queue.size();
      lock.unlock();
      JoinAll(ended);
      ReportFull(busy, queued);
      return false;
    }
    m_queue.push_back(std::move(job));
    // A thread more while the queued outnumber the idle, up to the limit.
    start = static_cast<int>(m_queue.size()) > m_idle && m_threads < m_limit;
    if (start) {
      try {
        // The new thread waits for the lock, so it finds itself listed.
        std::thread thread([this] { Serve(); });
        const std::thread::id id = thread.get_id();
        m_running.emplace(id, std::move(thread));
        ++m_threads;
      } catch (const std::system_error&) {
        // The threads there are take the job.
      }
    }
  }
  m_work.notify_one();
  JoinAll(ended);
  return true;
}

void KxDALTWaitingWorkers::Serve() {
  {
    KxDALTWorker worker(m_proxy);
    KxDALTConnection record;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      ++m_idle;
      m_work.wait_for(lock, m_idleEnd, [this] { return !m_queue.empty() || m_stopping; });
      --m_idle;
      if (m_queue.empty()) {
        // Stopping, or idle for the whole period: a job submitted from now
        // on starts a thread of its own.
        --m_threads;
        break;
      }
      Job job = std::move(m_queue.front());
      m_queue.pop_front();
      const KxOutsideWait::Mode mode = m_stopping ? KxOutsideWait::Mode::kRefuse : KxOutsideWait::Mode::kWait;
      lock.unlock();
      {
        KxOutsideWait::Scope scope(mode);
        job(worker, record, mode);
      }
      lock.lock();
    }
  }
  // The worker and record are gone. The thread hands its own handle over to
  // be joined (by the next Submit or by Stop), so nothing of the set is
  // destroyed while this thread may still touch it.
  std::lock_guard<std::mutex> lock(m_lock);
  auto self = m_running.find(std::this_thread::get_id());
  if (self != m_running.end()) {
    m_ended.push_back(std::move(self->second));
    m_running.erase(self);
  }
  m_endedSignal.notify_all();
}

void KxDALTWaitingWorkers::JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

void KxDALTWaitingWorkers::Stop() {
  {
    std::vector<std::thread> ended;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_stopping = true;
      m_work.notify_all();
      m_endedSignal.wait(lock, [this] { return m_running.empty(); });
      ended.swap(m_ended);
    }
    JoinAll(ended);
  }
  // Jobs queued with no thread to take them (a thread could not start).
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    left.swap(m_queue);
  }
  if (left.empty()) return;
  KxDALTWorker worker(m_proxy);
  KxDALTConnection record;
  KxOutsideWait::Scope scope(KxOutsideWait::Mode::kRefuse);
  for (Job& job : left) job(worker, record, KxOutsideWait::Mode::kRefuse);
}

int KxDALTWaitingWorkers::Threads() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_threads;
}

std::uint64_t KxDALTWaitingWorkers::Refused() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_refused;
}

void KxDALTWaitingWorkers::ReportFull(int busy, size_t queued) {
  const std::int64_t now = kstr::Clock::Time();
  std::uint64_t refused;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_lastFullReport != 0 && now - m_lastFullReport < kFullReportSeconds) return;
    m_lastFullReport = now;
    refused = m_refused;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR,
           "DALT waiting workers full (" << busy << " of " << m_limit << " threads busy, " << queued
                                         << " requests queued, " << refused
                                         << " refused in all): a request that must wait on an outside answer "
                                            "is decided without it");
}
