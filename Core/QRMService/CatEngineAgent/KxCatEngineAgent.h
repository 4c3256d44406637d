#ifndef KXCATENGINEAGENT_H
#define KXCATENGINEAGENT_H

#include <atomic>
#include <exception>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "KxAgent.h"
#include "KxCatEngineHealth.h"
#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxServerManagerBase.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "cKXCategory.h"

class KxBasicConnectionPool;
class KxBasicConnectionRef;
class KxCatEngineReplyReader;
class KxInetAddress;
class KxUrl;

// The filtering service's client of the categorisation-engine daemon: one
// "LKUP" line exchange per URL over pooled TCP connections. It tracks whether
// the engine can be reached (down after too many failures, retried after a
// wait) and, while the configured address is the
// loopback address, follows the engine host the server manager announces.
// While exchanges fail, the engine's categories (custom categories among
// them) are missing from decisions: the first failure after a success warns
// once, naming the engine's address and the cause, and the next answer to a
// question asked after the failures says so (info); at most one such episode
// per CatEngineRetryWaitTime is told, the others and each failed lookup's own
// lines go at debug level (their counts are in the inspection); an episode
// left untold is told at its first failure once that wait has passed, so a
// lasting one always names its cause. The exchange after the connect gets
// CatEngineConnectionTimeout in all: a reply not whole by then is a failed
// exchange, as a network failure is. A reply that is not its question's
// (another number), is longer than KxCatEngineReplyReader takes, is cut short
// by the engine or cannot be read is a bad reply: its connection is dropped,
// it is applied to no lookup, and it is a failed exchange too, as is a new
// connection the engine ends without a reply. A kept connection found
// closed before any of the reply came (or before the question could be sent)
// is no answer of the engine's (an engine that restarts closes them all):
// the question goes again, once, on a new connection within the same
// deadline, and only a failure there is the engine's. A pool without a free
// connection within the time-out (CatEngineMaxConnections, the service's own
// limit) is not the engine's failure either: that lookup goes without the
// engine's categories and nothing is counted against it.
// When the engine is declared down (too many failures in a row, or at least
// half of the recent questions failed) and when a declaration ends is
// KxCatEngineHealth's judgement, which both clients' exchanges are reported
// to: a question is numbered when it is asked, after the wait for a pooled
// connection. A declaration is told ("can't connect", on standard output
// too, and HEALTH_CAT_ENGINE_DOWN), drops the pooled connections and holds
// for CatEngineRetryWaitTime since the last failure: no lookup asks the
// engine meanwhile, one that had waited for a pooled connection through the
// declaration neither. The end is told ("now connects") at the first answer
// to a question asked once it has passed.
//
// Settings come from KxQRMSvrIniParameters: address and port at construction
// (the port again in init), the on/off switch in init, the others at each use.
//
// Threading: CatEngineLookup runs on many request threads at once and takes
// no lock of the agent; counters and flags are relaxed atomics. configCallback
// runs on the constructing thread and the messaging notice thread and holds
// m_lockCritical while it replaces the address; lookups copy the address under
// the same lock.
class KxCatEngineAgent : public KxAgent, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxCatEngineAgent)

  enum eCatEngineAgentStatusCodes {
    CATAGENT_NO_ERROR = 0,
    MSG_FORMAT_ERROR = 1,
    MSG_TIMED_OUT = 2,
    SERVER_INTERNAL_ERROR = 3,
    SERVER_NOT_AVAILABLE = 4,
    UNKNOWN_ERROR = 100,
    NOT_CONNECTED = 1024,
    NETWORK_TIMEOUT = 1025,
    CLOSED_WITHOUT_REPLY = 1026,
  };

  // Registers with the server manager ("Start", "StateChange") and for
  // inspection, makes the pool and runs the configuration check once.
  KxCatEngineAgent();
  ~KxCatEngineAgent() override;
  KxCatEngineAgent(const KxCatEngineAgent&) = delete;
  KxCatEngineAgent& operator=(const KxCatEngineAgent&) = delete;

  // The published agent, or null.
  static KxCatEngineAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  // Unpublishes the agent; nothing else.
  void shutdown() override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // "HEALTH_CAT_ENGINE_DOWN": "true" while the engine is declared down.
  KxHealthDataItem_t GetHealthData() const;

  // Appends the engine's categories for the URL and address. Standard
  // exceptions (network, protocol) are handled here; others pass through.
  virtual void CatEngineLookup(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats);

  // Whether a lookup made now would ask the engine: on in the ini, its host
  // running, and no failure being waited out. A decision that will ask it
  // leaves a thread that must not wait before any of it is done.
  bool AsksNow() const;

  // The configuration check: follows the engine host while the configured
  // address is the loopback one. The argument is not used.
  void configCallback(KxCallback* callback);

  // The engine's address as a lookup would use it now.
  std::string GetAddress() const;
  std::uint16_t GetPort() const { return m_catEnginePort.load(std::memory_order_relaxed); }

  // The pieces of one exchange, shared with KxCatEngineLoopClient, which
  // makes the same exchange without waiting. Any thread.
  // Appends the lookup for `url` and `address` with the next sequence
  // number, which it returns.
  std::uint32_t AppendLookupMessage(std::string& out, const KxUrl& url, const KxInetAddress& address);
  // Reads a reply taken in by `reply`: a status; the categories read are
  // appended to `cats` (those before a fault too). A reply cut short, longer
  // than the reader takes or numbered otherwise than its question is a bad
  // reply (MSG_FORMAT_ERROR) and adds none. A reply of which nothing came
  // before the link ended is NOT_CONNECTED on a kept link (the engine had
  // closed it: the caller asks again on a new one), CLOSED_WITHOUT_REPLY on
  // a new one. Throws KxException without a category agent.
  int ReadReply(KxCatEngineReplyReader& reply, std::vector<cKXCategory>& cats);
  // An exchange begun: when (platform clock, milliseconds) and its number
  // in the order questions were asked.
  using Exchange = KxCatEngineHealth::Exchange;
  // Counts an exchange begun, for NoteReply or NoteFailure: call it when
  // the question is asked (a connection to ask it on is had).
  Exchange NoteExchange();
  // Takes the status of a reply to `exchange` (counts, log lines,
  // down-detection): true when the connection may be used again.
  // NOT_CONNECTED (a kept connection that the engine had closed) counts as
  // no failure.
  bool NoteReply(int status, const std::string& host, std::uint16_t port, const Exchange& exchange);
  // Takes `exchange` that failed with `e` (network, stream or other).
  void NoteFailure(const std::exception& e, const std::string& host, std::uint16_t port, const Exchange& exchange);
  // Whether `e` is a time-out (which on a kept connection is still the
  // engine's failure: a hung engine keeps its connections).
  static bool TimedOut(const std::exception& e);
  // CatEngineConnectionTimeout as both clients use it: a negative value
  // (reported by init) gives the default.
  static int ConnectionTimeoutMs();
  // The cause both clients give an exchange whose reply is not whole within
  // `ms`.
  static std::string ReplyTimedOutCause(std::int64_t ms);
  // Digits alone, at most `most`: no sign, no blank, no wrap.
  static bool ReadNumber(const std::string& text, std::uint32_t most, std::uint32_t& value);
  // Changes each time the pooled connections are dropped (a new engine
  // host, the engine declared down): connections made before are not used
  // again.
  std::uint64_t Generation() const { return m_generation.load(std::memory_order_relaxed); }

  // Told as declared down: "can't connect" written, "now connects" not yet.
  std::atomic<bool> m_catEngineDeclaringDown{false};
  // Whether the engine's host is known to run; read by the engine stage.
  std::atomic<bool> m_ruleDeskRunning{false};

 private:
  void DropConnections();
  // Whether a declaration's retry wait runs now: the lookup does not ask.
  bool WaitsOutDeclaration();
  bool extractCats(const std::vector<std::string>& fields, std::vector<cKXCategory>& cats);
  bool getValue(const std::vector<std::string>& parts, const std::string& key, std::uint16_t& value);
  // A failed exchange (network, time-out, bad reply): reported to the
  // health, which may declare the engine down (told here); tells the
  // episode (with `cause`) when it opens a told one.
  void NoteFailedExchange(const std::string& cause, const std::string& host, std::uint16_t port,
                          const Exchange& exchange);
  // No free pooled connection within the time-out.
  void NotePoolFull(const std::exception& e);
  // The episode lines of an engine that does not answer (see above): a
  // failed exchange calls BeginEpisode; when it returns true the caller
  // tells it with TellNotAnswered. A success calls NoteAnswered.
  void NoteAnswered(const std::string& host, std::uint16_t port, std::uint64_t number);
  bool BeginEpisode(std::uint64_t number);
  void TellNotAnswered(const std::string& cause, const std::string& host, std::uint16_t port);
  // The level of a bad reply's warning (not its question's, too long, cut
  // short, malformed): warn at most once per CatEngineRetryWaitTime (an
  // engine gone wrong sends such a reply per lookup), debug level otherwise.
  kstr::diag::KxLevel BadReplyLevel();
  // CatEngineRetryWaitTime in milliseconds.
  static std::int64_t RetryWaitMs();
  // Once per CatEngineRetryWaitTime per `last`: warn, else debug level.
  static kstr::diag::KxLevel OncePerRetryWait(std::atomic<std::int64_t>& last);

  mutable KxCriticalSection m_lockCritical;
  std::string m_catEngineAddress;  // guarded by m_lockCritical
  std::atomic<std::uint16_t> m_catEnginePort{0};
  std::atomic<bool> m_catEngineServerIniOn{false};
  // The episode: a success reads m_inEpisode alone; the rest is guarded by
  // m_episodeLock, which is never held while a line is written.
  enum class Episode { kNone, kUntold, kTelling, kTold };
  std::atomic<bool> m_inEpisode{false};  // since the last failed exchange
  KxCriticalSection m_episodeLock;
  Episode m_episode = Episode::kNone;
  // The engine answered while "does not answer" was being written: its
  // writer writes "answers again" after it.
  bool m_answeredWhileTelling = false;
  // The latest-asked exchange that failed in the episode: only an answer
  // to a question asked after it ends the episode.
  std::uint64_t m_episodeLastFailed = 0;
  // Platform-clock milliseconds when an episode was last told.
  std::int64_t m_lastEpisodeTold = std::numeric_limits<std::int64_t>::min() / 2;
  // Platform-clock milliseconds of the last bad reply's warning.
  std::atomic<std::int64_t> m_lastBadReplyWarning{std::numeric_limits<std::int64_t>::min() / 2};
  // Platform-clock milliseconds of the last full pool's warning.
  std::atomic<std::int64_t> m_lastPoolFullWarning{std::numeric_limits<std::int64_t>::min() / 2};
  std::uint32_t m_poolMaximum = 1;  // CatEngineMaxConnections, fixed at construction
  std::unique_ptr<KxBasicConnectionPool> m_pConnPool;
  // The engine's health; its questions number the exchanges.
  std::unique_ptr<KxCatEngineHealth> m_health;
  std::atomic<std::uint32_t> m_aSeqNumber{1};
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::uint64_t> m_numRequestsErrors{0};
  std::atomic<std::uint64_t> m_numBadResponse{0};
  KxSmartProxy<KxServerManagerBase> m_serverMgrProxy;
  KxMethodCallback<KxCatEngineAgent> m_configCallback;
  bool m_registered = false;
  kstr::diag::KxLogger m_logger;
};

#endif
