#include "KxCatEngineAgent.h"

#include <cerrno>
#include <ctime>
#include <iostream>
#include <limits>

#include "Clock.h"
#include "EscapeControlBytes.h"
#include "KxAgentProbe.h"
#include "KxBStream.h"
#include "KxBasicConnection.h"
#include "KxBasicConnectionException.h"
#include "KxBasicConnectionPool.h"
#include "KxBasicConnectionRef.h"
#include "KxCategoryAgent.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "Mutex.h"
#include "KxNetworkException.h"
#include "KxCatEngineLoopClient.h"
#include "KxCatEngineReplyReader.h"
#include "KxOutsideWait.h"
#include "KxQRMSvrIniParameters.h"
#include "KxThreadScratch.h"
#include "KxTokenizer.h"
#include "KxUrl.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

namespace {

const char kInspectableName[] = "FilteringService.CatEngineAgent";
const char kLoopback[] = "127.0.0.1";
const std::uint32_t kPoolMinimum = 10;
// CatEngineConnectionTimeout's default, for a value that is not allowed.
const int kDefaultConnectionTimeoutMs = 200;

std::int64_t NowMs() { return kstr::Clock::NowMicros() / 1000; }

// The exchange's deadline is kept on the clock the socket waits by.
std::int64_t MonotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

KxNetworkException ReadTimedOut(const KxTimePeriod& timeout) {
  return KxNetworkException(KxCatEngineAgent::ReplyTimedOutCause(timeout.MilliSeconds()), ETIMEDOUT);
}

// A reply's text as a log line shows it: short, and every byte that is not
// printable ASCII (control bytes, and bytes from 0x80 on, which need not be
// UTF-8) written as "%" and two hex digits, so the log stays valid text.
std::string Shown(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t most = 40;
  std::string out;
  for (size_t i = 0; i < text.size() && i < most; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += text[i];
    }
  }
  if (text.size() > most) out += "...";
  return out;
}

std::string IniRuleDeskIp() {
  std::string ip;
  KxQRMSvrIniParameters::getRuleDeskIp(ip);
  return ip;
}

void Announce(const kstr::diag::KxLogger& logger, const char* sentence) {
  DIAG_LOG(logger, LV_WARN, sentence);
  std::cout << "\t*** " << sentence << "\n" << std::flush;
}

}  // namespace

KxCatEngineAgent::KxCatEngineAgent()
    : m_catEngineAddress(IniRuleDeskIp()),
      m_catEnginePort(static_cast<std::uint16_t>(KxQRMSvrIniParameters::getRuleDeskPort())),
      m_configCallback(this, &KxCatEngineAgent::configCallback),
      m_logger(kInspectableName) {
  KxAgentProbe::Note("KxCatEngineAgent", "create");
  try {
    m_serverMgrProxy->RegisterCallback(L"Start", &m_configCallback);
    m_serverMgrProxy->RegisterCallback(L"StateChange", &m_configCallback);
    m_registered = true;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot register with the server manager: " << e.what());
  }
  kstr::diag::KxDiagManager::AddInspectable(kInspectableName, this);
  const int maximum = KxQRMSvrIniParameters::getCatEngineMaxConnections();
  m_poolMaximum = maximum > 0 ? static_cast<std::uint32_t>(maximum) : 1;
  m_pConnPool = std::make_unique<KxBasicConnectionPool>(kPoolMinimum, m_poolMaximum);
  // In flight at once: the waiting lookups' pool and the event loops' shares
  // of the same count.
  m_health = std::make_unique<KxCatEngineHealth>(2 * m_poolMaximum, NowMs());
  configCallback(nullptr);
}

KxCatEngineAgent::~KxCatEngineAgent() {
  KxAgentProbe::Note("KxCatEngineAgent", "delete");
  kstr::diag::KxDiagManager::RemoveInspectable(kInspectableName, this);
  if (m_registered) {
    try {
      m_serverMgrProxy->DeregisterCallback(L"StateChange", &m_configCallback);
      m_serverMgrProxy->DeregisterCallback(L"Start", &m_configCallback);
    } catch (const std::exception&) {
    }
  }
  m_pConnPool.reset();
  if (Slot() == this) Slot() = nullptr;
}

void KxCatEngineAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxCatEngineAgent", "setYourself");
}

void KxCatEngineAgent::init() {
  KxAgentProbe::Note("KxCatEngineAgent", "init");
  m_catEnginePort = static_cast<std::uint16_t>(KxQRMSvrIniParameters::getRuleDeskPort());
  m_catEngineServerIniOn = KxQRMSvrIniParameters::getLookupCatEngineCats();
  DIAG_LOG(m_logger, LV_DEBUG, "init CatEngineAgent m_catEngineAddress " << GetAddress());
  DIAG_LOG(m_logger, LV_DEBUG, "init CatEngineAgent m_catEnginePort " << m_catEnginePort.load());
  DIAG_LOG(m_logger, LV_DEBUG, "init CatEngineAgent m_catEngineServerIniOn " << (m_catEngineServerIniOn ? 1 : 0));
  DIAG_LOG(m_logger, LV_DEBUG, "init CatEngineAgent connectiontimeout " << ConnectionTimeoutMs());
  if (KxQRMSvrIniParameters::getCatEngineConnectionTimeout() < 0) {
    DIAG_LOG(m_logger, LV_WARN,
             "CatEngineConnectionTimeout=" << KxQRMSvrIniParameters::getCatEngineConnectionTimeout()
                                           << " in qrmserver.ini is negative: the default, "
                                           << kDefaultConnectionTimeoutMs << " ms, is used");
  }
  if (!m_catEngineServerIniOn && !m_ruleDeskRunning) configCallback(nullptr);
}

void KxCatEngineAgent::shutdown() {
  KxAgentProbe::Note("KxCatEngineAgent", "shutdown");
  if (Slot() == this) Slot() = nullptr;
}

KxHealthDataItem_t KxCatEngineAgent::GetHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CAT_ENGINE_DOWN", m_catEngineDeclaringDown ? L"true" : L"false"};
}

std::string KxCatEngineAgent::ReplyTimedOutCause(std::int64_t ms) {
  return "Read timed out: no whole reply within " + std::to_string(ms) + " ms";
}

int KxCatEngineAgent::ConnectionTimeoutMs() {
  const int ms = KxQRMSvrIniParameters::getCatEngineConnectionTimeout();
  return ms < 0 ? kDefaultConnectionTimeoutMs : ms;
}

bool KxCatEngineAgent::ReadNumber(const std::string& text, std::uint32_t most, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > most) return false;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

std::string KxCatEngineAgent::GetAddress() const {
  kstr::Lock<KxCriticalSection> lock(m_lockCritical);
  return m_catEngineAddress;
}

void KxCatEngineAgent::configCallback(KxCallback*) {
  // The configured address decides whether to follow the server manager;
  // the current one may already be a followed host.
  const std::string configured = IniRuleDeskIp();
  if (configured != kLoopback) {
    m_ruleDeskRunning = true;
    DIAG_LOG(m_logger, LV_DEBUG,
             "Rule Desk IP is set to: " << GetAddress()
                                        << " in the qrmserver.ini and is assumed to be running on that IP.");
    return;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "API Callback - RuleDesk Server ");
  std::vector<KxServer_wt> servers;
  KxErrorCode rc = 1;
  try {
    rc = m_serverMgrProxy->GetServers(L"Rule Desk", servers);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot list the Rule Desk servers: " << e.what());
  }
  if (rc == 0) {
    kstr::Lock<KxCriticalSection> lock(m_lockCritical);
    for (const KxServer_wt& server : servers) {
      if (server.state != KxServer_wt::RUNNING) continue;
      m_ruleDeskRunning = true;
      const std::string running = KxInetAddress(server.ip, 0).ToString();
      if (running == m_catEngineAddress) return;
      DIAG_LOG(m_logger, LV_INFO,
               "Rule Desk is running, and will change IP " << m_catEngineAddress << " to " << running << " on port "
                                                           << m_catEnginePort.load());
      m_catEngineAddress = running;
      DropConnections();
      return;
    }
  }
  if (!m_ruleDeskRunning.exchange(false)) return;
  DropConnections();
  DIAG_LOG(m_logger, LV_INFO, "Rule Desk is not running.");
}

bool KxCatEngineAgent::AsksNow() const {
  if (!m_catEngineServerIniOn || !m_ruleDeskRunning) return false;
  return m_health->Asks(NowMs(), RetryWaitMs());
}

void KxCatEngineAgent::CatEngineLookup(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats) {
  if (!m_catEngineServerIniOn) {
    DIAG_LOG(m_logger, LV_WARN, "KxCatEngineAgent::CatEngineLookup - CatEngineAgent shut off by ini file!");
    return;
  }
  if (!m_ruleDeskRunning) {
    DIAG_LOG(m_logger, LV_WARN, "Rule Desk is not running.");
    return;
  }
  if (WaitsOutDeclaration()) return;
  // A request decided on an event loop gets the engine's answer asked for it
  // there without waiting (KxCatEngineLoopClient), its decision suspended
  // meanwhile where it can be; a thread that must not wait otherwise hands
  // the request on, or goes without the engine's categories (KxOutsideWait).
  if (KxCatEngineLoopClient::TakeAnswer(url, address, cats)) return;
  if (KxOutsideWait::Current() == KxOutsideWait::Mode::kHandOff) {
    if (KxCatEngineLoopClient::AwaitAnswer(*this, url, address, cats)) return;
    KxCatEngineLoopClient::NoteQuestion(*this, url, address);
  }
  if (!KxOutsideWait::Allowed("categorisation engine")) return;
  Exchange exchange;  // numbered once a connection to ask on is had
  KxTimePeriod timeout = KxTimePeriod::FromMilliseconds(ConnectionTimeoutMs());
  const std::string host = GetAddress();
  const std::uint16_t port = m_catEnginePort;
  bool lent = false;  // a pooled connection was had
  // The thread's own reader: its storage serves the thread's next reply.
  KxThreadScratch<KxCatEngineReplyReader, struct WaitingReply> readerScratch;
  KxCatEngineReplyReader& reply = readerScratch.Get();
  reply.Begin(0, false);
  try {
    KxBasicConnectionRef connection(*m_pConnPool, timeout);
    lent = true;
    // Declared down while this lookup waited for the connection: it does not
    // ask within the retry wait either (its failure would count against the
    // engine after it). The connection goes back unused.
    if (WaitsOutDeclaration()) return;
    exchange = NoteExchange();
    std::string message;
    std::uint32_t sequence = 0;
    // The exchange after the first connect gets the time-out in all, a
    // question asked again included: an engine that sends a little at a
    // time holds the lookup no longer.
    std::int64_t deadline = 0;
    int status = CATAGENT_NO_ERROR;
    for (bool again = false;; again = true) {
      const bool kept = connection->IsConnected();  // from an earlier exchange
      try {
        KxTimePeriod connectTimeout = timeout;
        if (deadline != 0 && timeout.MicroSeconds() > 0) {
          const std::int64_t left = deadline - MonotonicMicros();
          if (left <= 0) throw ReadTimedOut(timeout);
          connectTimeout = KxTimePeriod::FromMicroseconds(left);
        }
        connection->Connect(port, host, connectTimeout, KxBasicConnection::TCP);
        connection.SetKill();
        // The engine ends each reply with an empty line that the reader
        // leaves unread; drop it (and anything else left) before the next
        // exchange.
        if (kept) connection->DiscardInput();
        if (deadline == 0) deadline = MonotonicMicros() + timeout.MicroSeconds();
        if (message.empty()) sequence = AppendLookupMessage(message, url, address);
        connection->GetStream().Write(message.data(), message.size());
        connection->Send();
        connection->Receive(timeout);
        // On a kept connection the last reply's closing empty line may come
        // only after this lookup went out.
        reply.Begin(sequence, kept, kept);
        KxBStream& stream = connection->GetStream();
        char chunk[4096];
        while (reply.state() == KxCatEngineReplyReader::State::kPartial) {
          const std::int64_t left = deadline - MonotonicMicros();
          // A reply that does not come in time is a failed exchange, not a
          // bad reply: a hung engine is declared down as an unreachable one
          // is.
          if (timeout.MicroSeconds() > 0 && left <= 0) throw ReadTimedOut(timeout);
          if (timeout.MicroSeconds() > 0) connection->SetReadTimeout(KxTimePeriod::FromMicroseconds(left));
          const ssize_t n = stream.Read(chunk, sizeof chunk);
          if (n > 0) {
            reply.Take(chunk, static_cast<size_t>(n));
            continue;
          }
          if (n == 0 && connection->ReadTimedOut()) throw ReadTimedOut(timeout);
          break;  // the engine ended the connection: the reply is cut short
        }
        status = ReadReply(reply, cats);
      } catch (const std::exception& e) {
        // A kept connection found closed (reset, a write refused) before
        // any of the reply came. A time-out is the engine's failure: a hung
        // engine keeps its connections.
        if (again || !kept || reply.Began() || TimedOut(e)) throw;
        DIAG_LOG(m_logger, LV_DEBUG, "Accessing CatEngineServer - a kept connection - " << e.what());
        status = NOT_CONNECTED;
      }
      if (status != NOT_CONNECTED || again) break;
      // The engine had closed the kept connection (it restarted, or closes
      // idle ones): no answer of its own. The question goes again, once, on
      // a new connection; only that one's failure is the engine's.
      connection->Close();
    }
    connection.Done(!NoteReply(status, host, port, exchange));
  } catch (const std::exception& e) {
    // No connection free: the service's own limit, not the engine's failure.
    if (!lent) {
      NotePoolFull(e);
    } else {
      NoteFailure(e, host, port, exchange);
    }
  }
}

bool KxCatEngineAgent::WaitsOutDeclaration() {
  if (!m_health->Down()) return false;
  const std::int64_t nowMs = NowMs();
  if (m_health->Asks(nowMs, RetryWaitMs())) return false;
  DIAG_LOG(m_logger, LV_DEBUG,
           "CatEngine connection Down for " << (nowMs - m_health->LastFailureMs()) / 1000 << " seconds");
  return true;
}

bool KxCatEngineAgent::TimedOut(const std::exception& e) {
  const auto* network = dynamic_cast<const KxNetworkException*>(&e);
  return network && network->GetOsErrno() == ETIMEDOUT;
}

KxCatEngineAgent::Exchange KxCatEngineAgent::NoteExchange() { return m_health->Asked(NowMs()); }

std::int64_t KxCatEngineAgent::RetryWaitMs() {
  return std::int64_t{KxQRMSvrIniParameters::getCatEngineRetryWaitTime()} * 1000;
}

bool KxCatEngineAgent::NoteReply(int status, const std::string& host, std::uint16_t port, const Exchange& exchange) {
  if (status == CATAGENT_NO_ERROR) {
    DIAG_LOG(m_logger, LV_DEBUG, "Successfully obtained data for CatEngine ");
    const KxCatEngineHealth::Verdict verdict = m_health->Answered(exchange, RetryWaitMs());
    // Begun within a declaration's retry wait: it says nothing of the engine
    // now.
    if (verdict == KxCatEngineHealth::Verdict::kHeld) return true;
    // Told after a down declaration only: an engine that fails now and then
    // without being declared down is told of by the episode lines, which
    // are bounded.
    if (verdict == KxCatEngineHealth::Verdict::kEnded && m_catEngineDeclaringDown.exchange(false)) {
      Announce(m_logger, "Filtering Service now connects to the Rule Desk Categorization Engine.");
    }
    NoteAnswered(host, port, exchange.number);
    return true;
  }
  m_numBadResponse.fetch_add(1, std::memory_order_relaxed);
  // Lines per lookup go at debug level: the episode the log tells of names
  // the cause, the counts are in the inspection.
  DIAG_LOG(m_logger, LV_DEBUG, "Trouble accessing CatEngine Agent - result = " << status);
  // A kept connection the engine closed (it restarted, or closes idle ones)
  // is dropped and nothing more.
  if (status == NOT_CONNECTED) return false;
  // An engine that answers, but not its question, too much or not whole, or
  // that ends a new connection without a word, fails its exchange as one
  // that does not answer in time: it is declared down and not asked for the
  // retry wait.
  NoteFailedExchange(status == CLOSED_WITHOUT_REPLY ? std::string("it closed the connection without a reply")
                                                    : "a bad reply, result = " + std::to_string(status),
                     host, port, exchange);
  return false;
}

void KxCatEngineAgent::NoteFailure(const std::exception& e, const std::string& host, std::uint16_t port,
                                   const Exchange& exchange) {
  if (dynamic_cast<const KxNetworkException*>(&e) || dynamic_cast<const KxBasicConnectionException*>(&e)) {
    m_numRequestsErrors.fetch_add(1, std::memory_order_relaxed);
    DIAG_LOG(m_logger, LV_DEBUG, "Accessing CatEngineServer - NetworkException - " << e.what());
  } else if (dynamic_cast<const KxStreamException*>(&e)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Accessing CatEngineServer - KxStreamException - " << e.what());
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Accessing CatEngineServer - Exception - " << e.what());
  NoteFailedExchange(e.what(), host, port, exchange);
}

void KxCatEngineAgent::NoteFailedExchange(const std::string& cause, const std::string& host, std::uint16_t port,
                                          const Exchange& exchange) {
  const KxCatEngineHealth::Verdict verdict =
      m_health->Failed(exchange, NowMs(), KxQRMSvrIniParameters::getCatEngineNumFailuresBeforeDeclaringDown());
  if (BeginEpisode(exchange.number)) TellNotAnswered(cause, host, port);
  if (verdict == KxCatEngineHealth::Verdict::kNone) return;
  DropConnections();
  if (verdict != KxCatEngineHealth::Verdict::kDeclared) return;
  m_catEngineDeclaringDown = true;
  Announce(m_logger, "Filtering Service can't connect to the Rule Desk Categorization Engine.");
}

void KxCatEngineAgent::NotePoolFull(const std::exception& e) {
  const auto level = OncePerRetryWait(m_lastPoolFullWarning);
  DIAG_LOG(m_logger, level,
           "All " << m_poolMaximum
                  << " connections to the categorization engine (CatEngineMaxConnections) are in use: a lookup "
                     "goes without the engine's categories ("
                  << e.what() << ")");
}

void KxCatEngineAgent::DropConnections() {
  m_pConnPool->ClearPool();
  m_generation.fetch_add(1, std::memory_order_relaxed);
}

void KxCatEngineAgent::NoteAnswered(const std::string& host, std::uint16_t port, std::uint64_t number) {
  if (!m_inEpisode.load(std::memory_order_relaxed)) return;
  bool tell = false;
  {
    kstr::Lock<KxCriticalSection> lock(m_episodeLock);
    if (!m_inEpisode.load(std::memory_order_relaxed)) return;
    // A question asked before the episode's failures: the engine is not
    // asked again yet.
    if (number <= m_episodeLastFailed) return;
    m_inEpisode.store(false, std::memory_order_relaxed);
    tell = m_episode == Episode::kTold;
    // Its "does not answer" is still being written: "answers again" is
    // written after it, by its writer.
    if (m_episode == Episode::kTelling) m_answeredWhileTelling = true;
    m_episode = Episode::kNone;
  }
  if (!tell) return;
  DIAG_LOG(m_logger, LV_INFO,
           "The categorization engine at " << host << ":" << port
                                           << " answers again: custom categories are applied again");
}

kstr::diag::KxLevel KxCatEngineAgent::BadReplyLevel() { return OncePerRetryWait(m_lastBadReplyWarning); }

kstr::diag::KxLevel KxCatEngineAgent::OncePerRetryWait(std::atomic<std::int64_t>& lastWarning) {
  const std::int64_t now = NowMs();
  std::int64_t last = lastWarning.load(std::memory_order_relaxed);
  const bool warn = now - last >= std::int64_t{KxQRMSvrIniParameters::getCatEngineRetryWaitTime()} * 1000 &&
                    lastWarning.compare_exchange_strong(last, now);
  return warn ? LV_WARN : LV_DEBUG;
}

bool KxCatEngineAgent::BeginEpisode(std::uint64_t number) {
  const std::int64_t now = NowMs();
  const std::int64_t wait = std::int64_t{KxQRMSvrIniParameters::getCatEngineRetryWaitTime()} * 1000;
  kstr::Lock<KxCriticalSection> lock(m_episodeLock);
  if (!m_inEpisode.load(std::memory_order_relaxed) || number > m_episodeLastFailed) m_episodeLastFailed = number;
  m_inEpisode.store(true, std::memory_order_relaxed);
  if (m_episode == Episode::kTelling || m_episode == Episode::kTold) return false;
  // One told episode per retry wait: an engine that answers and fails by
  // turns does not write a pair of lines per lookup. One left untold is told
  // at its first failure after the wait, so a lasting one names its cause.
  if (now - m_lastEpisodeTold < wait) {
    m_episode = Episode::kUntold;
    return false;
  }
  m_lastEpisodeTold = now;
  m_episode = Episode::kTelling;
  m_answeredWhileTelling = false;
  return true;
}

void KxCatEngineAgent::TellNotAnswered(const std::string& cause, const std::string& host, std::uint16_t port) {
  DIAG_LOG(m_logger, LV_WARN,
           "The categorization engine at " << host << ":" << port << " does not answer (" << cause
                                           << "): custom categories are not applied until it does");
  bool answered = false;
  {
    kstr::Lock<KxCriticalSection> lock(m_episodeLock);
    answered = m_answeredWhileTelling;
    m_answeredWhileTelling = false;
    if (m_episode == Episode::kTelling) m_episode = Episode::kTold;
  }
  if (!answered) return;
  DIAG_LOG(m_logger, LV_INFO,
           "The categorization engine at " << host << ":" << port
                                           << " answers again: custom categories are applied again");
}

std::uint32_t KxCatEngineAgent::AppendLookupMessage(std::string& out, const KxUrl& url, const KxInetAddress& address) {
  const std::uint32_t sequence = m_aSeqNumber.fetch_add(1) + 1;
  // The URL goes through the control-byte encoder: a CR LF in it must not
  // add lines of its own to the protocol.
  const std::string& text = url.getUnescapedUrl();
  out.reserve(out.size() + text.size() + 64);  // one allocation for the message
  out += std::to_string(sequence);
  out += "\r\nLKUP\r\nurl=";
  AppendEscapedControlBytes(out, text);
  out += "\r\nip=";
  out += address.ToString();
  out += "\r\n\r\n";
  return sequence;
}

int KxCatEngineAgent::ReadReply(KxCatEngineReplyReader& reply, std::vector<cKXCategory>& cats) {
  if (reply.state() == KxCatEngineReplyReader::State::kTooLong) {
    const auto level = BadReplyLevel();  // once: the macro names its level twice
    DIAG_LOG(m_logger, level,
             "KxCatEngineAgent - reply longer than " << KxCatEngineReplyReader::kMaxReplyBytes << " bytes");
    return MSG_FORMAT_ERROR;
  }
  if (reply.state() != KxCatEngineReplyReader::State::kWhole) {
    if (!reply.Began()) {
      if (reply.KeptLink()) {
        DIAG_LOG(m_logger, LV_DEBUG, "KxCatEngineAgent - the engine had closed the kept connection");
        return NOT_CONNECTED;
      }
      return CLOSED_WITHOUT_REPLY;
    }
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - reply cut short");
    return MSG_FORMAT_ERROR;
  }
  // The thread's own texts and lists: a reply read costs no allocation once
  // the thread has read one as long.
  KxThreadScratch<std::string, struct ReplyLine> lineScratch;
  std::string& line = lineScratch.Get();
  if (!reply.NextLine(line)) return MSG_FORMAT_ERROR;
  std::uint32_t number = 0;
  if (!ReadNumber(line, 0xFFFFFFFFu, number)) {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - Convert err: the reply's number is \"" << Shown(line) << "\"");
    return MSG_FORMAT_ERROR;
  }
  // A reply to another question (one sent twice, or late) answers nothing
  // here: taking it would give this lookup another URL's categories.
  if (number != reply.Sequence()) {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level,
             "KxCatEngineAgent - reply numbered " << number << " to the request numbered " << reply.Sequence());
    return MSG_FORMAT_ERROR;
  }
  if (!reply.NextLine(line)) return MSG_FORMAT_ERROR;
  if (line != "LKUP") {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - can't find LKUP string" << Shown(line));
    return MSG_FORMAT_ERROR;
  }
  if (!reply.NextLine(line)) return MSG_FORMAT_ERROR;
  if (line.compare(0, 8, "category") != 0) {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - No category,  " << Shown(line));
    return SERVER_NOT_AVAILABLE;
  }
  KxThreadScratch<std::vector<std::string>, struct ReplyGroups> groupScratch;
  std::vector<std::string>& groups = groupScratch.Get();
  KxTokenizer::Tokenize(line.begin(), line.end(), ';', groups, false);
  KxThreadScratch<std::vector<std::string>, struct ReplyFields> fieldScratch;
  std::vector<std::string>& fields = fieldScratch.Get();
  for (const std::string& group : groups) {
    KxTokenizer::Tokenize(group.begin(), group.end(), ',', fields, false);
    if (!extractCats(fields, cats)) return MSG_FORMAT_ERROR;
  }
  return CATAGENT_NO_ERROR;
}

bool KxCatEngineAgent::extractCats(const std::vector<std::string>& fields, std::vector<cKXCategory>& cats) {
  if (fields.size() != 4) return false;
  KxThreadScratch<std::vector<std::string>, struct ReplyParts> partScratch;
  std::vector<std::string>& parts = partScratch.Get();
  std::uint16_t category = 0, reason = 0, pri = 0;
  KxTokenizer::Tokenize(fields[0].begin(), fields[0].end(), '=', parts, false);
  if (!getValue(parts, "category", category)) return false;
  KxTokenizer::Tokenize(fields[1].begin(), fields[1].end(), '=', parts, false);
  if (!getValue(parts, "reason", reason)) return false;
  KxTokenizer::Tokenize(fields[2].begin(), fields[2].end(), '=', parts, false);
  if (!getValue(parts, "pri", pri)) return false;
  if (category == KxCategoryAgent::s_uncategorizedCatNumber) return true;
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("KxCatEngineAgent - no category agent");
  cats.push_back(agent->createCategory(category, reason));
  return true;
}

bool KxCatEngineAgent::getValue(const std::vector<std::string>& parts, const std::string& key,
                                std::uint16_t& value) {
  if (parts.size() != 2) {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - wrong respond ");
    return false;
  }
  std::uint32_t number = 0;
  if (!ReadNumber(parts[1], 0xFFFF, number)) {
    const auto level = BadReplyLevel();
    DIAG_LOG(m_logger, level, "KxCatEngineAgent - Convert err: " << key << " is \"" << Shown(parts[1]) << "\"");
    return false;
  }
  if (parts[0].compare(0, key.size(), key) != 0) return false;
  value = static_cast<std::uint16_t>(number);
  return true;
}

void KxCatEngineAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("\nRule Desk ", m_ruleDeskRunning ? "Running" : "Not Running");
  inspector.report("Categorization Engine Address ", GetAddress());
  inspector.report("Categorization Engine Port ", static_cast<unsigned>(m_catEnginePort.load()));
  inspector.report("LookupCatEngineCats in qrmserver.ini ", m_catEngineServerIniOn ? "On" : "Off");
  inspector.report("Categorization Engine Declaring Down ", m_catEngineDeclaringDown ? "True" : "False");
  const std::time_t failure = static_cast<std::time_t>(m_health->LastFailureMs() / 1000);
  char text[64] = {0};
  ctime_r(&failure, text);
  inspector.report("Categorization Engine Last Connect Failure ", text);
  inspector.report("Categorization Engine Delay Connection ", m_health->Down() ? "True" : "False");
  inspector.report("Number of Requests ", static_cast<unsigned long long>(m_health->Questions()));
  inspector.report("Number of Requests Errors ", static_cast<unsigned long long>(m_numRequestsErrors.load()));
  inspector.report("Number of Bad Responses ", static_cast<unsigned long long>(m_numBadResponse.load()));
  inspector.report("Number of Failures when Performing Categorization Engine Lookup ",
                   static_cast<int>(m_health->Row()));
}
