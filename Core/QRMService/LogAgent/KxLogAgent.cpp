/*
 * Takes requests to be logged from other threads, completes them on one background thread and
 * passes them in batches to two logger threads. The two log overloads append copies to queues
 * under m_sync; Run swaps those queues out and gives each batch to LogRequests, which completes
 * record by record and calls Insert on both loggers. Ordinary records then circle back:
 * m_handedOff follows them until the loggers let go, m_spare holds them, and log fills them again.
 * The completion members such as m_usernameWide and m_parsedUrl are scratch storage used without a
 * lock, so completion must stay on one thread. init must run before batches can reach a logger,
 * and StopThreads ends the producer of batches before their consumers.
 */
#include "KxLogAgent.h"

#include <time.h>

#include <cstdio>
#include <exception>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "Clock.h"
#include "KxAgentProbe.h"
#include "KxCommFramework.h"
#include "KxDiagManager.h"
#include "KxDisposition.h"
#include "KxException.h"
#include "KxDynamicLogRequest.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxHttpAgent.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "KxLoggerThread.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxRoleAgent.h"
#include "KxUTF8String.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "KxUserMap.h"
#include "KxUserPathCache.h"
#include "Mutex.h"

namespace KxLogAgentFile {
const char kInspectionName[] = "FilteringService.Logging.LogAgent";
const char kPrintSelfName[] = "Log Agent";
// Category value that makes CompleteOne ask for a fresh policy decision.
constexpr std::uint16_t kUncategorised = 65535;
// Has the same effect as kUncategorised, but only on enhanced logging requests.
constexpr std::uint16_t kEnhancedUncategorised = 65534;
constexpr std::int64_t kOneDay = 86400;
// Seconds that must pass between two reports of completion failures.
constexpr std::time_t kFailureLogInterval = 60;
// A batch of up to 4,098 completions took the CPU for milliseconds at a
// time: requests served on the same CPU waited behind it (every 100 ms).
// The thread lets them in between runs of this many.
constexpr std::size_t kYieldEvery = 64;

// True when `url` is one of this server's block pages: the prefix, then the
// end of the URL or the end of the host name (a port, path or query).
bool IsBlockPageUrl(const std::string& url, const std::string& prefix) {
  if (prefix.empty() || url.compare(0, prefix.size(), prefix) != 0) return false;
  if (url.size() == prefix.size()) return true;
  // The index is in range: a URL shorter than the prefix failed the comparison, and one of equal
  // length has returned.
  const char next = url[prefix.size()];
  return next == ':' || next == '/' || next == '?';
}

// Appends `request`; a dropped oldest request is handed back so that the
// caller frees it after releasing the queue's lock.
template <class Queue>
typename Queue::value_type Append(Queue& queue, typename Queue::value_type request,
                                  std::atomic<std::size_t>& discarded) {
  typename Queue::value_type dropped;
  // The size is tested before the append, so a queue of 2,048 still grows to 2,049. From then on
  // each append first removes the front, and the size stays at 2,049.
  if (queue.size() > KxLogAgent::s_maxLogQueue) {
    dropped = std::move(queue.front());
    queue.pop_front();
    ++discarded;
  }
  queue.push_back(std::move(request));
  return dropped;
}
}  // namespace KxLogAgentFile

KxLogAgent::KxLogAgent() : m_sentUser(std::make_unique<KxUser>(KxWString())), m_diagLogger("FilteringService.LogAgent") {
  KxAgentProbe::Note("KxLogAgent", "create");
  try {
    KxSmartProxy<KxCommFramework> comm;
    m_myAddress = comm->GetLocalIPv4();
  } catch (const std::exception& e) {
    DIAG_LOG(m_diagLogger, kstr::diag::LV_WARN, "Unable to learn this server's address: " << e.what());
  }
  KxRegistrationFactory::getRegistrationManager(0)->Register(KxLogAgentFile::kPrintSelfName, this);
  kstr::diag::KxDiagManager::AddInspectable(KxLogAgentFile::kInspectionName, this);
  SetDestroySelfWhenFinished(false);
}

KxLogAgent::~KxLogAgent() {
  KxAgentProbe::Note("KxLogAgent", "delete");
  // Both diagnostic registrations are withdrawn before StopThreads resets the logger pointers that
  // PrintSelf reads.
  kstr::diag::KxDiagManager::RemoveInspectable(KxLogAgentFile::kInspectionName, this);
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(KxLogAgentFile::kPrintSelfName, this);
  // The slot is cleared only if it still points here; another agent may have been published since.
  if (Slot() == this) Slot() = nullptr;
  // shutdown() normally did this; a thread must not outlive its object.
  StopThreads();
}

void KxLogAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxLogAgent", "setYourself");
}

// Everything the agent thread reads without a lock, the block page prefix and both logger
// pointers, has to be in place before the final Start.
void KxLogAgent::init() {
  KxAgentProbe::Note("KxLogAgent", "init");
  std::string name;
  KxQRMSvrIniParameters::getBlockPageServerName(name);
  KxHttpAgent* http = KxHttpAgent::itself();
  // Without an HTTP agent the prefix falls back to plain http. CompleteOne drops records whose URL
  // begins with this prefix, so that the server's own block pages are not logged.
  m_blockPageServer = std::string(http ? http->GetBlockPageProtocol() : "http://") + name;
  m_logServerLogger = std::make_unique<KxLoggerThread>(m_logServerConfig);
  m_usageMonLogger = std::make_unique<KxLoggerThread>(m_usageMonConfig);
  m_logServerLogger->Start();
  m_usageMonLogger->Start();
  if (KxQRMSvrIniParameters::getUseLoginID()) {
    SetUserPathCache(std::make_shared<KxUserPathCache>(KxQRMSvrIniParameters::getUserPathCacheSize(),
                                                       KxQRMSvrIniParameters::getUserPathCacheTimeout()));
    DIAG_LOG(m_diagLogger, kstr::diag::LV_DEBUG, "UseLoginID is on");
  }
  Start();
}

void KxLogAgent::shutdown() {
  KxAgentProbe::Note("KxLogAgent", "shutdown");
  StopThreads();
}

void KxLogAgent::StopThreads() {
  // The agent thread goes first because it is the one that inserts into the loggers; resetting
  // them while it still ran would leave it using deleted objects.
  Shutdown();
  for (std::unique_ptr<KxLoggerThread>* logger : {&m_logServerLogger, &m_usageMonLogger}) {
    // Makes a second call harmless for the loggers: after shutdown() the destructor finds both
    // pointers empty.
    if (!*logger) continue;
    (*logger)->Shutdown();
    logger->reset();
  }
}

// Only raises the flag. Run tests it before and after its sleep, so a batch already being
// completed is finished first.
void KxLogAgent::Stop() {
  kstr::Lock<KxCriticalSection> lock(m_sync);
  m_shutdown = true;
}

std::size_t KxLogAgent::QueuedRequests() {
  kstr::Lock<KxCriticalSection> lock(m_sync);
  return m_queue.size();
}

// Refusals come first, so a refused request costs no copy. The copy is also made before m_sync is
// taken, which keeps producers from waiting on each other's copying.
void KxLogAgent::log(const KxLogRequest& logRequest) {
  const unsigned disposition = logRequest.getDisposition();
  if (disposition == KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED && !KxQRMSvrIniParameters::getLogManAuthFailure())
    return;
  if (disposition == KxDisposition::SAFE_SEARCH_REDIRECT) return;
  // With enhanced logging on, protocol records and enhanced requests still pass; the others end
  // here.
  if (m_enhancedLogCache.IsEnhancedLoggingEnabled() && !logRequest.getIsProtoLogReq() &&
      !logRequest.getIsEnhancedLogReq()) {
    DIAG_LOG(m_diagLogger, kstr::diag::LV_DEBUG,
             "Enhanced logging is enabled and this is not an enhanced logging request.");
    return;
  }
  std::uint32_t seconds = 0;
  KxSmartPointer<KxLogRequest> copy;
  // The derived type must be copied as itself: a copy through the base class would slice off its
  // role and client host name. Spares are plain KxLogRequest objects, so this branch allocates a
  // new one.
  if (const auto* dynamic = dynamic_cast<const KxDynamicLogRequest*>(&logRequest)) {
    copy = KxSmartPointer<KxLogRequest>(new KxDynamicLogRequest(*dynamic));
    // Whole seconds, rounded down: 100,999 ms becomes 100 and is counted in none of the duration
    // bands below.
    seconds = dynamic->GetDurationMS() / 1000;
  } else {
    // An empty pointer means that no spare is waiting, and a new record is allocated instead.
    copy = TakeSpare();
    if (copy) {
      *copy = logRequest;
    } else {
      copy = KxSmartPointer<KxLogRequest>(new KxLogRequest(logRequest));
    }
    seconds = static_cast<std::uint32_t>(logRequest.getDuration());
  }
  KxSmartPointer<KxLogRequest> dropped;
  {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    // The bands exclude each other, tested from the top: 1,500 seconds counts in m_1000 alone, and
    // exactly 10,000 does too.
    if (seconds > 10000) {
      ++m_10000;
    } else if (seconds > 1000) {
      ++m_1000;
    } else if (seconds > 100) {
      ++m_100;
    }
    dropped = KxLogAgentFile::Append(m_queue, std::move(copy), m_nbrDiscardMsg);
  }
  // Past the queue's bound every request drops one: reusing it keeps a
  // flood from costing a new record each.
  if (dropped) KeepSpare(dropped);
}

KxSmartPointer<KxLogRequest> KxLogAgent::TakeSpare() {
  KxSmartPointer<KxLogRequest> request;
  kstr::Lock<KxCriticalSection> lock(m_spareSync);
  if (!m_spare.empty()) {
    // Taken from the back, so the other spares need not move.
    request = std::move(m_spare.back());
    m_spare.pop_back();
  }
  return request;
}

// On refusal `request` is left as it was and the caller's pointer decides when the record is
// freed. The exact type test matters because log assigns plain requests into spares: a reused
// KxDynamicLogRequest would carry its old role along and still answer the dynamic_cast in
// CompleteOne.
void KxLogAgent::KeepSpare(KxSmartPointer<KxLogRequest>& request) {
  // Only the agent thread holds a record once the loggers let go, and only
  // `log` one it took out of the full queue: none can take a copy meanwhile.
  if (!request.Unique() || typeid(*request) != typeid(KxLogRequest)) return;
  kstr::Lock<KxCriticalSection> lock(m_spareSync);
  if (m_spare.size() < s_maxSpare) {
    // Reserves the full bound once, so later appends never reallocate while the lock is held.
    if (m_spare.capacity() == 0) m_spare.reserve(s_maxSpare);
    m_spare.push_back(std::move(request));
  }
}

void KxLogAgent::ReclaimHandedOff() {
  std::size_t kept = 0;
  for (KxSmartPointer<KxLogRequest>& request : m_handedOff) {
    if (request.Unique()) {
      KeepSpare(request);
      // Empties the slot in either case; a record that KeepSpare refused, for instance because the
      // spares are full, is freed here.
      request = KxSmartPointer<KxLogRequest>();
    } else {
      m_handedOff[kept++] = std::move(request);
    }
  }
  m_handedOff.resize(kept);
}

std::size_t KxLogAgent::SpareRequests() {
  kstr::Lock<KxCriticalSection> lock(m_spareSync);
  return m_spare.size();
}

// Sandbox requests meet none of the refusals of the ordinary overload, and their records are not
// reused.
void KxLogAgent::log(const KxSandBoxLogRequest& logRequest) {
  KxSmartPointer<KxSandBoxLogRequest> copy(new KxSandBoxLogRequest(logRequest));
  KxSmartPointer<KxSandBoxLogRequest> dropped;
  {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    dropped = KxLogAgentFile::Append(m_sandBoxQueue, std::move(copy), m_nbrDiscardSandBox);
  }
}

void KxLogAgent::Run() {
  logRequestQueue_t requests;
  logSandBoxQueue_t sandboxRequests;
  while (!m_shutdown.load()) {
    KxThread::Sleep(100);
    // Tested again after the sleep so that a stop does not begin another batch. Requests still
    // queued at that moment are not completed.
    if (m_shutdown.load()) break;
    {
      kstr::Lock<KxCriticalSection> lock(m_sync);
      // LogRequests drained the local queue in the previous round, so the swap leaves producers an
      // empty one. The lock is held for the swaps alone, however long the batch takes.
      if (!m_queue.empty()) requests.swap(m_queue);
      if (!m_sandBoxQueue.empty()) sandboxRequests.swap(m_sandBoxQueue);
    }
    // Runs in idle rounds too, so records come back even when no new request arrives, and before
    // the batch, so that producers find spares sooner.
    ReclaimHandedOff();
    if (!requests.empty()) {
      // Counts what was taken from the queue, including records that completion later drops.
      // Requests refused by log or pushed out of the full queue are not in it.
      m_nbrMsgsFound += requests.size();
      LogRequests(requests);
    }
    if (!sandboxRequests.empty()) {
      m_nbrSandBoxFound += sandboxRequests.size();
      LogRequests(sandboxRequests);
    }
    ++m_nbrThreadLoops;
  }
}

// With failures at seconds 100, 130, 159 and 160, the first is reported, the next two are only
// counted, and the last is reported with "2 more failures". Zero in m_lastFailureLog means nothing
// has been reported yet, so the first failure is not held back.
void KxLogAgent::CompletionFailed(const std::exception& e) {
  ++m_nbrCompletionFailures;
  const std::time_t now = kstr::Clock::Time();
  if (m_lastFailureLog != 0 && now - m_lastFailureLog < KxLogAgentFile::kFailureLogInterval) {
    ++m_failuresSuppressed;
    return;
  }
  DIAG_LOG(m_diagLogger, kstr::diag::LV_ERROR,
           "Log request dropped: " << e.what() << " (" << m_failuresSuppressed << " more failures since the last report)");
  m_lastFailureLog = now;
  m_failuresSuppressed = 0;
}

void KxLogAgent::IdentifyUser(const KxInetAddress& source) {
  m_transIdService->GetUserForAddress(source, m_usernameWide);
  // The user map is asked only when the service knew nobody. If both come up empty, the record
  // goes on without a name.
  if (m_usernameWide.empty()) {
    KxUserMap::Itself().Get(source, m_usernameWide,
                            static_cast<unsigned int>(KxQRMSvrIniParameters::getManualAuthLogTimeout()));
  }
}

// The order of steps matters. The user name is settled first because the fresh decision and the
// role lookup use it; the decision may change the category, so selective logging comes after it;
// the logging options blank names and addresses last, when nothing needs them any more. False
// means a deliberate drop, while a failure leaves by exception.
bool KxLogAgent::CompleteOne(const KxSmartPointer<KxLogRequest>& request) {
  KxLogRequest& r = *request;
  // A protocol log (type 161) carries no URL; it is still a record.
  if ((r.getUrl().empty() && !r.getIsProtoLogReq()) || KxLogAgentFile::IsBlockPageUrl(r.getUrl(), m_blockPageServer)) {
    return false;
  }

  // User name: the account override, else the partner's name qualified by
  // the directory, else whoever is known at the address.
  m_usernameWide.clear();
  const KxInetAddress source = r.getSourceAddress();
  if (!KxOverrideUserMap::Itself().Get(source, m_usernameWide, 0)) {
    bool qualified = false;
    if (!r.getUsername().empty()) {
      m_usernameInput.clear();
      kstr::DecodeUTF8(r.getUsername(), m_usernameInput);
      KxUser& user = *m_sentUser;
      user.setPath(m_usernameInput);
      // The parse only decides whether the sent text holds a name or a domain. The directory is
      // then given the whole text, not the parsed parts.
      if (!user.getUsername().empty() || !user.getDomain().empty()) {
        DIAG_LOG(m_diagLogger, kstr::diag::LV_DEBUG,
                 "user or domain is not empty, to find qualified User name for : " << makeString(m_usernameInput));
        m_directoryServiceProxy->QualifyUser(m_usernameInput, m_usernameWide);
        // Set whatever the directory answered: a usable sent name is not replaced by whoever is
        // known at the address.
        qualified = true;
      } else {
        DIAG_LOG(m_diagLogger, kstr::diag::LV_WARN,
                 "user name length is not zero, but no user name found : " << makeString(m_usernameInput));
      }
    }
    if (!qualified) IdentifyUser(source);
  }
  kstr::AssignUTF8(m_usernameWide, m_usernameText);
  // Stored before the decision below, since CompleteLogRequest builds its user from the record.
  r.setUsername(m_usernameText);

  const std::uint16_t category = r.getCategory();
  if (category == KxLogAgentFile::kUncategorised ||
      (r.getIsEnhancedLogReq() && category == KxLogAgentFile::kEnhancedUncategorised)) {
    if (CompleteLogRequest(request) == IGNORE_REQUEST) return false;
  }

  // Role 0 stands for a role not yet set. The lookup takes m_usernameWide, and without a role
  // agent the role stays 0.
  if (auto* dynamic = dynamic_cast<KxDynamicLogRequest*>(&r); dynamic && dynamic->GetRole() == 0) {
    if (KxRoleAgent* roles = KxRoleAgent::itself()) dynamic->SetRole(roles->GetUserRole(KxUser(m_usernameWide)));
  }

  // The category is read again rather than taken from the local above, because CompleteLogRequest
  // may have replaced it: a record that came in with 65535 is judged here by the category just
  // decided.
  if (!LogCategory(r.getCategory())) {
    std::lock_guard<std::mutex> g(m_selLogLock);
    ++m_nbrSelLogDiscardMap[r.getCategory()];
    return false;
  }

  // A loopback address would mean nothing to a reader on another machine, so this server's own
  // address takes its place, with port 0.
  if (r.getSrcServerAddress().IsLoopback()) r.setSrcServerAddress(KxInetAddress(m_myAddress, 0));

  short port = 0;
  GetURLProtocolPort(r.getUrl(), m_protocolText, port);
  // Protocol and port sent with the request win; the values parsed from the URL only fill the
  // gaps.
  if (r.GetProtocol().empty()) {
    m_protocolWide.clear();
    kstr::DecodeUTF8(m_protocolText, m_protocolWide);
    r.SetProtocol(m_protocolWide);
  }
  // The cast undoes the signed short: port 40000 travels as -25536 and becomes 40000 again here.
  if (r.GetPort() == 0) r.SetPort(static_cast<std::uint16_t>(port));

  if (!m_logServerConfig.GetLogUserNames()) r.setUsername(KxUTF8String());
  if (!m_logServerConfig.GetLogIpAddresses()) r.setSourceAddress(KxInetAddress());
  if (!m_logServerConfig.GetLogClientHostnames()) {
    if (auto* dynamic = dynamic_cast<KxDynamicLogRequest*>(&r)) dynamic->SetClientHostName(std::string());
  }
  return true;
}

void KxLogAgent::LogRequests(logRequestQueue_t& requests) {
  logRequestQueue_t outgoing;
  for (std::size_t done = 1; !requests.empty(); ++done) {
    // Counting starts at 1, so the first yield comes after 63 records, before the 64th, and then
    // again before the 128th.
    if (done % KxLogAgentFile::kYieldEvery == 0) KxThread::YieldThread();
    KxSmartPointer<KxLogRequest> request = std::move(requests.front());
    requests.pop_front();
    try {
      if (CompleteOne(request)) {
        outgoing.push_back(std::move(request));
        continue;
      }
    } catch (const std::exception& e) {
      CompletionFailed(e);
    }
    // Reached by records that were dropped or failed. No logger has seen them, so they can be
    // spared at once instead of going through m_handedOff.
    KeepSpare(request);
  }
  for (const KxSmartPointer<KxLogRequest>& request : outgoing) {
    if (m_handedOff.size() >= s_maxHandedOff) break;
    // A second reference, taken before the batch is inserted. It keeps the record alive after the
    // loggers finish, and Unique() in ReclaimHandedOff turns true once this is the last one.
    m_handedOff.push_back(request);
  }
  if (m_logServerLogger) m_logServerLogger->Insert(outgoing);
  if (m_usageMonLogger) m_usageMonLogger->Insert(outgoing);
}

void KxLogAgent::CompleteSandBox(KxSandBoxLogRequest& r) {
  m_usernameWide.clear();
  const KxInetAddress source = r.getSourceAddress();
  if (!KxOverrideUserMap::Itself().Get(source, m_usernameWide, 0) && r.getUserPath().empty()) {
    IdentifyUser(source);
    r.setUserPath(makeString(m_usernameWide));
  }
  // As in CompleteOne, the options are applied last, after the address has served the lookup.
  if (!m_logServerConfig.GetLogUserNames()) r.setUserPath(KxUTF8String());
  if (!m_logServerConfig.GetLogIpAddresses()) r.setSourceAddress(KxInetAddress());
}

// Nothing is filtered here: a record is left out of the batch only when completing it throws.
void KxLogAgent::LogRequests(logSandBoxQueue_t& requests) {
  logSandBoxQueue_t outgoing;
  while (!requests.empty()) {
    KxSmartPointer<KxSandBoxLogRequest> request = std::move(requests.front());
    requests.pop_front();
    try {
      CompleteSandBox(*request);
      outgoing.push_back(std::move(request));
    } catch (const std::exception& e) {
      CompletionFailed(e);
    }
  }
  if (m_logServerLogger) m_logServerLogger->Insert(outgoing);
  if (m_usageMonLogger) m_usageMonLogger->Insert(outgoing);
}

// Asks the policy agent again, as a GET from the recorded user and source address, and writes the
// resulting disposition, category and keyword into the record. CompleteOne must have stored the
// user name before the call.
KxLogAgent::ProcessCommand KxLogAgent::CompleteLogRequest(KxSmartPointer<KxLogRequest> pLogRequest) {
  KxLogRequest& r = *pLogRequest;
  KxUrl url(r.getUrl());
  url.setIpAddress(r.getDestAddress());
  KxUser user(makeWideString(r.getUsername()));
  const std::int64_t now = static_cast<std::int64_t>(kstr::Clock::Time());
  // A time more than a day away from the clock is replaced by the current time. With now at
  // 1,000,000, the times 913,600 and 1,086,400 are kept and 1,086,401 is not.
  if (r.getTime() > now + KxLogAgentFile::kOneDay || r.getTime() < now - KxLogAgentFile::kOneDay) r.setTime(now);

  KxPolicyAgent* policy = KxPolicyAgent::itself();
  // The exception ends in the catch of LogRequests, so this record is dropped and counted as a
  // failure while the batch continues.
  if (!policy) throw KxException("no policy agent for a fresh decision");
  KxDisposition disp;
  disp.SetCloudAppId(KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  bool logProtocol = false;
  const std::vector<unsigned short> none;
  if (policy->lookup(url, user, r.getSourceAddress(), KxPolicyAgent::GET, disp, logProtocol, none, none,
                     std::string(), &m_connection) == KxPolicyAgent::REDO_WITH_NEW_USER) {
    // Starts from a fresh disposition so that nothing of the first answer remains. There is one
    // retry only; the result of the second lookup is not tested.
    disp = KxDisposition();
    logProtocol = false;
    policy->lookup(url, user, r.getSourceAddress(), KxPolicyAgent::GET, disp, logProtocol, &m_connection);
  }
  if (disp.GetLoggingDisposition() == KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED) return IGNORE_REQUEST;
  // Must be read before setCategory below overwrites the category. A 65535 record that the fresh
  // decision would block is logged as CATEGORY_NOT_BLOCKED, while a 65534 record keeps the
  // decision's own disposition.
  const bool blocked = r.getCategory() == KxLogAgentFile::kUncategorised && disp.GetBlockRequest();
  r.setDisposition(static_cast<KxLogRequest::DISPOSITION>(blocked ? KxDisposition::CATEGORY_NOT_BLOCKED
                                                                  : disp.GetLoggingDisposition()));
  r.setCategory(static_cast<std::uint16_t>(disp.GetBlockCategory().getNumber()));
  r.setKeyword(disp.GetKeyword());
  return PROCESS_REQUEST;
}

// Parses into the shared m_parsedUrl to reuse its storage, which ties this method to the agent
// thread.
void KxLogAgent::GetURLProtocolPort(const std::string& url, std::string& protocol, short& port) {
  protocol.clear();
  port = 0;
  m_parsedUrl.setUrl(url);
  if (m_parsedUrl.getPort() >= 1) port = static_cast<short>(m_parsedUrl.getPort());
  protocol = m_parsedUrl.getProtocol();
  // Only these four protocols get a default port; for others without a port in the URL the result
  // stays 0.
  if (port == 0 && (protocol == "http" || protocol == "https" || protocol == "ftp" || protocol == "gopher")) {
    port = static_cast<short>(KxUrl::getDefaultPort(protocol));
  }
}

std::shared_ptr<KxUserPathCache> KxLogAgent::GetUserPathCache() const {
  std::lock_guard<std::mutex> guard(m_userPathCacheLock);
  // The caller gets its own reference, so a cache replaced meanwhile lives on until its last
  // holder lets go.
  return m_userPathCache;
}

void KxLogAgent::SetUserPathCache(std::shared_ptr<KxUserPathCache> cache) {
  std::lock_guard<std::mutex> guard(m_userPathCacheLock);
  m_userPathCache = std::move(cache);
}

std::string KxLogAgent::SelectiveLoggingText() const {
  std::ostringstream os;
  std::lock_guard<std::mutex> g(m_selLogLock);
  for (const auto& entry : m_nbrSelLogDiscardMap) os << "    cat " << entry.first << ": " << entry.second << "\r\n";
  return os.str();
}

std::size_t KxLogAgent::SelectiveLoggingTotal() const {
  std::lock_guard<std::mutex> g(m_selLogLock);
  std::size_t total = 0;
  for (const auto& entry : m_nbrSelLogDiscardMap) total += entry.second;
  return total;
}

// Prints the counters one at a time while the threads keep running, so the figures need not belong
// to the same instant.
void KxLogAgent::PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) {
  const std::string rule(70, '-');
  const timespec now = kstr::Clock::Now();
  char text[32] = {};
  const time_t seconds = now.tv_sec;
  // Characters 0 to 18 run up to the seconds and 20 to 23 are the year; the output below puts the
  // milliseconds between them. ctime_r needs 26 bytes, which the buffer exceeds.
  ctime_r(&seconds, text);  // "Www Mmm dd hh:mm:ss yyyy\n"
  os << rule << "\r\n"
     << "LogAgent - PrintSelf - Level: " << static_cast<int>(level) << "\r\n"
     << "Time: " << std::string(text, 19) << '.' << now.tv_nsec / 1000000 << ' ' << std::string(text + 20, 4)
     << "\r\n"
     << rule << "\r\n"
     << "LogAgent\r\n";
  // A level outside this range gets the heading and no counters.
  if (level < eGeneral || level > eDetails) {
    os << "\r\n";
    return;
  }
  if (level == eDetails) os << "  number of thread loops: " << m_nbrThreadLoops.load() << "\r\n";
  os << "  log messages received: " << m_nbrMsgsFound.load() << "\r\n";
  os << "  log messages discarded: " << m_nbrDiscardMsg.load() << "\r\n";
  // The total and the lines are read under separate locks. A discard between the two makes the
  // lines add up to more than the total.
  const std::size_t total = SelectiveLoggingTotal();
  if (total != 0) {
    os << "  selective logging messages discarded: \r\n" << SelectiveLoggingText();
    os << "  total selective logging messages discarded: " << total << "\r\n";
  }
  os << "  SandBoxing log messages received: " << m_nbrSandBoxFound.load() << "\r\n";
  os << "  SandBoxing log messages discarded: " << m_nbrDiscardSandBox.load() << "\r\n";
  os << "\r\n";
  // Each line covers its own band of seconds, not everything above the figure: 101 to 1,000, then
  // 1,001 to 10,000, then the rest.
  os << "  durations > 100: " << m_100.load() << "\r\n";
  os << "  durations > 1000: " << m_1000.load() << "\r\n";
  os << "  durations > 10000: " << m_10000.load() << "\r\n";
  os << "\r\n";
  if (m_logServerLogger) m_logServerLogger->PrintSelf(os, level);
  if (m_usageMonLogger) m_usageMonLogger->PrintSelf(os, level);
  m_enhancedLogCache.PrintSelf(os);
  os << "\r\n";
}

void KxLogAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("nbrThreadLoops", std::to_string(m_nbrThreadLoops.load()));
  inspector.report("nbrMsgsFound", std::to_string(m_nbrMsgsFound.load()));
  inspector.report("nbrDiscardMsg", std::to_string(m_nbrDiscardMsg.load()));
  inspector.report("nbrSandBoxingFound", std::to_string(m_nbrSandBoxFound.load()));
  inspector.report("nbrDiscardSandBoxing", std::to_string(m_nbrDiscardSandBox.load()));
  inspector.report("nbrDurationsGreater100", std::to_string(m_100.load()));
  inspector.report("nbrDurationsGreater1000", std::to_string(m_1000.load()));
  inspector.report("nbrDurationsGreater10000", std::to_string(m_10000.load()));
  const std::string lines = SelectiveLoggingText();
  // An empty text means that selective logging has discarded nothing so far.
  inspector.reportMultiLineValue("selectiveLoggingRequestsDiscarded", lines.empty() ? "<none>" : lines);
  inspector.report("nbrSelectiveLoggingRequestsDiscarded", std::to_string(SelectiveLoggingTotal()));
}
