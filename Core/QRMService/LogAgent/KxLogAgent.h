#ifndef KXLOGAGENT_H
#define KXLOGAGENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "KxAgent.h"
#include "KxCriticalSection.h"
#include "KxDALTConnection.h"
#include "KxDirectoryServiceBase.h"
#include "KxEnhancedLogCache.h"
#include "KxInspectable.h"
#include "KxLogQueues.h"
#include "KxLogRequest.h"
#include "KxLogServerConfig.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxSandBoxLogRequest.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "KxThread.h"
#include "KxTransIdServiceBase.h"
#include "KxUrl.h"
#include "KxUsageMonConfig.h"

class KxLoggerThread;
class KxUser;
class KxUserPathCache;

// The filtering service's entry for records to be logged. Producers hand
// `log` a request; it is refused at the door (1041 unless LogManAuthFailure,
// 1053, non-enhanced requests while enhanced logging is on) or copied into
// one of two queues (at most 2,049 each: the oldest goes first). The agent's
// thread takes both queues every 100 ms, completes each request (user name,
// a fresh decision for uncategorised requests, role, selective logging,
// source server, protocol and port, logging options; yielding the CPU every 64) and
// hands the batch to its two logger threads: the log server's and the usage monitor's.
//
// Completion of one request runs inside a catch of std::exception: a failing
// request (an unreachable identification service, say) is dropped and
// logged at error level, at most once a minute with a count of the failures
// meanwhile; the batch and the thread go on.
//
// Life: the super agent constructs it (the destinations register with their
// services; none is needed), publishes it, calls init (logger threads,
// user path cache, agent thread), shutdown (stops and joins all three) and
// deletes it. Deleting the published agent clears itself().
//
// Ordinary records are kept for reuse: once both logger threads have let go
// of a record the agent thread hands it back, and `log` copies the next
// request into it (its texts keep their storage), so a record costs no
// allocation under steady load; a record dropped from the full queue is kept
// the same way. At most s_maxSpare wait; the agent follows at most
// s_maxHandedOff records through the loggers, the rest simply go.
//
// Threading: `log` from any thread; m_sync guards the queues, m_shutdown
// and the duration counters and is held only to count, append and swap;
// m_spareSync guards the spare records. The completion state and the
// records handed to the loggers belong to the agent thread. Counters are
// atomics.
class KxLogAgent : public KxThread,
                   public KxAgent,
                   public KxPrintSelf,
                   public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxLogAgent)

  enum ProcessCommand { PROCESS_REQUEST = 0, IGNORE_REQUEST = 1 };
  static constexpr std::uint32_t s_maxLogQueue = 2048;
  static constexpr std::size_t s_maxSpare = 4096;
  static constexpr std::size_t s_maxHandedOff = 16384;

  KxLogAgent();
  ~KxLogAgent() override;
  KxLogAgent(const KxLogAgent&) = delete;
  KxLogAgent& operator=(const KxLogAgent&) = delete;

  // The published agent, or null.
  static KxLogAgent* itself() { return Slot(); }

  void Run() override;
  void Stop() override;
  void setYourself() override;
  void init() override;
  void shutdown() override;

  // Queue a copy of the request; the caller keeps its object. Never tells
  // of a refusal or a drop.
  virtual void log(const KxLogRequest& logRequest);
  virtual void log(const KxSandBoxLogRequest& logRequest);

  void PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Complete a batch and hand it to the logger threads; `requests` is left
  // empty. Agent thread only (and tests).
  virtual void LogRequests(logRequestQueue_t& requests);
  virtual void LogRequests(logSandBoxQueue_t& requests);
  virtual ProcessCommand CompleteLogRequest(KxSmartPointer<KxLogRequest> pLogRequest);
  virtual void GetURLProtocolPort(const std::string& url, std::string& protocol, short& port);

  // True when requests of the category are to be logged. Thread-safe.
  bool LogCategory(unsigned short cat) const { return m_logServerConfig.LogCategory(cat); }

  // The shared user path cache, or none (UseLoginID off, or not yet made).
  // Thread-safe.
  std::shared_ptr<KxUserPathCache> GetUserPathCache() const;
  // Replaces it (tests, and the agent's own initialisation).
  void SetUserPathCache(std::shared_ptr<KxUserPathCache> cache);

  // Seams for tests and diagnostics.
  KxLogServerConfig& GetLogServerConfig() { return m_logServerConfig; }
  KxUsageMonConfig& GetUsageMonConfig() { return m_usageMonConfig; }
  KxEnhancedLogCache& GetEnhancedLogCache() { return m_enhancedLogCache; }
  KxLoggerThread* GetLogServerLogger() { return m_logServerLogger.get(); }
  KxLoggerThread* GetUsageMonLogger() { return m_usageMonLogger.get(); }
  const std::string& GetBlockPageServer() const { return m_blockPageServer; }
  void SetBlockPageServer(const std::string& prefix) { m_blockPageServer = prefix; }
  std::size_t QueuedRequests();
  std::size_t DiscardedRequests() const { return m_nbrDiscardMsg.load(); }
  std::size_t CompletionFailures() const { return m_nbrCompletionFailures.load(); }
  // Records waiting for reuse (tests).
  std::size_t SpareRequests();

 private:
  // One request of the ordinary batch; false when it is dropped.
  bool CompleteOne(const KxSmartPointer<KxLogRequest>& request);
  void CompleteSandBox(KxSandBoxLogRequest& request);
  // The user at the address from the identification service, else the user
  // map (with the ManualAuthLogTimeout grace), into m_usernameWide.
  void IdentifyUser(const KxInetAddress& source);
  void CompletionFailed(const std::exception& e);
  // A spare ordinary record, or an empty pointer. Any thread.
  KxSmartPointer<KxLogRequest> TakeSpare();
  // Keeps `request` as a spare when it is an ordinary record nobody else
  // holds and there is room. The agent thread, or `log` with a record it
  // took out of the full queue.
  void KeepSpare(KxSmartPointer<KxLogRequest>& request);
  // Spares the handed-off records the loggers have let go of. Agent thread.
  void ReclaimHandedOff();
  // Stops and joins the agent thread, then each logger thread, and deletes
  // the logger threads.
  void StopThreads();
  std::string SelectiveLoggingText() const;
  std::size_t SelectiveLoggingTotal() const;

  KxCriticalSection m_sync;
  logRequestQueue_t m_queue;
  logSandBoxQueue_t m_sandBoxQueue;
  std::atomic<bool> m_shutdown{false};
  std::uint32_t m_myAddress = 0x7F000001;
  std::string m_blockPageServer;
  KxSmartProxy<KxTransIdServiceBase> m_transIdService;
  KxSmartProxy<KxDirectoryServiceCacheBase> m_directoryServiceProxy;
  KxCriticalSection m_spareSync;
  std::vector<KxSmartPointer<KxLogRequest>> m_spare;       // guarded by m_spareSync
  std::vector<KxSmartPointer<KxLogRequest>> m_handedOff;   // agent thread
  KxWString m_usernameInput;
  KxWString m_usernameWide;
  std::unique_ptr<KxUser> m_sentUser;  // agent thread: the sent name's parse, set anew for each record
  KxUrl m_parsedUrl;          // agent thread: GetURLProtocolPort's parse
  std::string m_protocolText;  // agent thread
  KxWString m_protocolWide;    // agent thread
  std::string m_usernameText;  // agent thread
  KxDALTConnection m_connection;
  KxEnhancedLogCache m_enhancedLogCache;
  std::unique_ptr<KxLoggerThread> m_logServerLogger;
  KxLogServerConfig m_logServerConfig;
  std::unique_ptr<KxLoggerThread> m_usageMonLogger;
  KxUsageMonConfig m_usageMonConfig;
  mutable std::mutex m_userPathCacheLock;
  std::shared_ptr<KxUserPathCache> m_userPathCache;
  std::atomic<std::size_t> m_nbrDiscardMsg{0};
  std::atomic<std::size_t> m_nbrThreadLoops{0};
  std::atomic<std::size_t> m_nbrMsgsFound{0};
  std::atomic<std::size_t> m_nbrSandBoxFound{0};
  std::atomic<std::size_t> m_nbrDiscardSandBox{0};
  std::atomic<std::size_t> m_nbrCompletionFailures{0};
  kstr::diag::KxLogger m_diagLogger;
  std::atomic<std::uint32_t> m_100{0};
  std::atomic<std::uint32_t> m_1000{0};
  std::atomic<std::uint32_t> m_10000{0};
  // Written by the agent thread, read by diagnostics: guarded.
  mutable std::mutex m_selLogLock;
  std::map<unsigned short, std::size_t> m_nbrSelLogDiscardMap;
  // Rate limit of the completion-failure log (agent thread).
  std::time_t m_lastFailureLog = 0;
  std::size_t m_failuresSuppressed = 0;
};

#endif
