/*
 * Runs the worker loop that moves log requests from two shared, bounded queues to a TCP logger.
 * Insert appends under m_lock; Run swaps the queues into local ones under the same lock, sends
 * without it, and puts back what stayed unsent. Stop only raises m_shutdown, which Run reads after
 * each sleep. The reporting methods read the atomic counters that Run and the queue helpers
 * update.
 */
#include "KxLoggerThread.h"

#include <cstddef>
#include <exception>
#include <string>

#include "KxDiagManager.h"
#include "KxInspector.h"
#include "Mutex.h"

namespace KxLoggerThreadFile {
const char kInspectionName[] = "FilteringService.Logging.LoggerThread";

// Drops the oldest beyond the bound, counting them.
template <class Queue>
void Trim(Queue& queue, std::atomic<std::size_t>& discarded) {
  while (queue.size() > KxLoggerThread::s_maxLogQueue) {
    queue.pop_front();
    ++discarded;
  }
}

template <class Queue>
void Append(Queue& to, Queue& from, std::atomic<std::size_t>& discarded) {
  // Copies the elements and leaves `from` as it was. With 2,040 waiting and 20 arriving the queue
  // reaches 2,060, and Trim takes the 12 oldest from the front.
  to.insert(to.end(), from.begin(), from.end());
  Trim(to, discarded);
}

// Puts what a batch left unsent (all after its first `done`) back in front
// of what arrived meanwhile, so it goes out first on reconnection.
template <class Queue>
void Requeue(Queue& to, const Queue& batch, std::size_t done, std::atomic<std::size_t>& discarded) {
  if (done >= batch.size()) return;
  // Trimming works from the front, where the unsent part now stands: 100 unsent before 2,000 newer
  // ones make 2,100, so 52 of the unsent are dropped.
  to.insert(to.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done), batch.end());
  Trim(to, discarded);
}
}  // namespace KxLoggerThreadFile

KxLoggerThread::KxLoggerThread(KxLogConfig& logConfig)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_logger(std::make_unique<KxTcpLogger>(logConfig)),
      m_logConfig(logConfig),
      m_diagLogger("FilteringService.Logging.LoggerThread") {
  // Both of the agent's threads hold this name; each removes only itself.
  kstr::diag::KxDiagManager::AddInspectable(KxLoggerThreadFile::kInspectionName, this);
  SetDestroySelfWhenFinished(false);
}

KxLoggerThread::~KxLoggerThread() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxLoggerThreadFile::kInspectionName, this);
  Shutdown();
}

void KxLoggerThread::Insert(logRequestQueue_t& queue) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  KxLoggerThreadFile::Append(m_queue, queue, m_nbrDiscardMsg);
}

void KxLoggerThread::Insert(logSandBoxQueue_t& queue) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  KxLoggerThreadFile::Append(m_sandboxQueue, queue, m_nbrDiscardSandBox);
}

std::size_t KxLoggerThread::QueuedRequests() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_queue.size();
}

std::size_t KxLoggerThread::QueuedSandBoxRequests() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_sandboxQueue.size();
}

void KxLoggerThread::Stop() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  // Takes effect when Run next holds the lock, which is after its sleep and after a batch in
  // progress.
  m_shutdown = true;
}

void KxLoggerThread::Run() {
  logRequestQueue_t requests;
  logSandBoxQueue_t sandboxRequests;
  for (;;) {
    KxThread::Sleep(100);
    {
      kstr::Lock<KxCriticalSection> lock(m_lock);
      if (m_shutdown) break;
      // The local queue is empty here, so the swap also empties the shared one, and Insert need
      // not wait while the batch is sent.
      if (!m_queue.empty()) requests.swap(m_queue);
      if (!m_sandboxQueue.empty()) sandboxRequests.swap(m_sandboxQueue);
    }
    // What could not be sent for want of a connection stays queued, within
    // the bound; a failure while the logger recovers must not end the
    // thread (that batch is lost).
    std::size_t sent = requests.size(), sandboxSent = sandboxRequests.size();
    // Both counts start at the full size, so an exception that skips an assignment leaves nothing
    // to requeue for that kind.
    try {
      if (!requests.empty()) {
        m_nbrMsgsFound += requests.size();
        sent = m_logger->logRequests(requests);
      }
      if (!sandboxRequests.empty()) {
        m_nbrSandBoxFound += sandboxRequests.size();
        sandboxSent = m_logger->logRequests(sandboxRequests);
      }
    } catch (const std::exception& e) {
      DIAG_LOG(m_diagLogger, kstr::diag::LV_ERROR, "Log batch lost: " << e.what());
    }
    if (sent < requests.size() || sandboxSent < sandboxRequests.size()) {
      kstr::Lock<KxCriticalSection> lock(m_lock);
      // What goes back is counted again when it is next taken. Of 10 requests with 4 sent, the
      // counter goes up by 10 and down by 6, then up by 6 on the next pass, for 10 in all.
      m_nbrMsgsFound -= requests.size() - sent;
      m_nbrSandBoxFound -= sandboxRequests.size() - sandboxSent;
      KxLoggerThreadFile::Requeue(m_queue, requests, sent, m_nbrDiscardMsg);
      KxLoggerThreadFile::Requeue(m_sandboxQueue, sandboxRequests, sandboxSent, m_nbrDiscardSandBox);
    }
    // Without this the next swap would hand finished requests back to the shared queue, and an
    // idle pass would send them again.
    requests.clear();
    sandboxRequests.clear();
    ++m_nbrThreadLoops;
  }
}

void KxLoggerThread::PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) {
  os << "Logger Thread\r\n";
  // The range test relies on the enumerators being ordered from eGeneral to eDetails; other levels
  // print just the title.
  if (level >= eGeneral && level <= eDetails) {
    if (level == eDetails) os << "  number of thread loops: " << m_nbrThreadLoops.load() << "\r\n";
    os << "  log messages received: " << m_nbrMsgsFound.load() << "\r\n";
    os << "  log messages discarded: " << m_nbrDiscardMsg.load() << "\r\n";
    os << "  SandBoxing log messages received: " << m_nbrSandBoxFound.load() << "\r\n";
    os << "  SandBoxing log messages discarded: " << m_nbrDiscardSandBox.load() << "\r\n";
    m_logger->PrintSelf(os, level);
  }
  os << "\r\n";
}

void KxLoggerThread::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("nbrThreadLoops", std::to_string(m_nbrThreadLoops.load()));
  inspector.report("nbrMsgsFound", std::to_string(m_nbrMsgsFound.load()));
  inspector.report("nbrDiscardMsg", std::to_string(m_nbrDiscardMsg.load()));
  inspector.report("nbrSandBoxingFound", std::to_string(m_nbrSandBoxFound.load()));
  inspector.report("nbrDiscardSandBoxing", std::to_string(m_nbrDiscardSandBox.load()));
}
