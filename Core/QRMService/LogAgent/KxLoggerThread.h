#ifndef KXLOGGERTHREAD_H
#define KXLOGGERTHREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>

#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogConfig.h"
#include "KxLogQueues.h"
#include "KxPrintSelf.h"
#include "KxTcpLogger.h"
#include "KxThread.h"

// Decouples the log agent from one destination: the agent inserts each
// completed batch, the thread takes what has accumulated every 100 ms and
// hands it, one batch per kind, to its own TCP logger. What the logger could
// not send for want of a connection goes back to the front of its queue and
// out first on reconnection. Each kind keeps at most 2,048 requests, the
// newest; the oldest beyond that are dropped and counted as discarded.
//
// Threading: Insert runs on the agent's thread, Run on this one; m_lock
// guards the queues and m_shutdown and is held only to append, trim or swap.
// Counters are atomics read without it. Stop, then wait for the thread,
// before deleting it; queued requests go unsent with the object.
class KxLoggerThread : public KxThread, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static constexpr std::uint32_t s_maxLogQueue = 2048;

  // `logConfig` must outlive the thread.
  explicit KxLoggerThread(KxLogConfig& logConfig);
  ~KxLoggerThread() override;

  void Run() override;
  void Stop() override;
  void PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Appends handles on every request of `queue` (which is not changed) and
  // drops the oldest beyond the bound.
  void Insert(logRequestQueue_t& queue);
  void Insert(logSandBoxQueue_t& queue);

  KxTcpLogger& GetTcpLogger() { return *m_logger; }
  // Requests waiting now (tests).
  std::size_t QueuedRequests();
  std::size_t QueuedSandBoxRequests();
  std::size_t DiscardedRequests() const { return m_nbrDiscardMsg.load(); }

 private:
  std::unique_ptr<KxTcpLogger> m_logger;
  const KxLogConfig& m_logConfig;
  bool m_shutdown = false;
  logRequestQueue_t m_queue;
  logSandBoxQueue_t m_sandboxQueue;
  KxCriticalSection m_lock;
  std::atomic<std::size_t> m_nbrDiscardMsg{0};
  std::atomic<std::size_t> m_nbrThreadLoops{0};
  std::atomic<std::size_t> m_nbrMsgsFound{0};
  std::atomic<std::size_t> m_nbrDiscardSandBox{0};
  std::atomic<std::size_t> m_nbrSandBoxFound{0};
  kstr::diag::KxLogger m_diagLogger;
};

#endif
