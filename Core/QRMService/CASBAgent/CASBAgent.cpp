/*
 * Sends requests to the cloud application agent over pooled HTTP connections and tracks whether
 * that agent answers. An operation passes CheckService, goes out through DoRequest, and has its
 * answer judged by the request's own Parse and Verify; the outcome then goes to RequestSuccess or
 * RequestFailed. Those two drive the back-off that CheckService enforces. Lookups, the download
 * trigger and the domain list push share this state, so failures of one can hold back the others.
 * init must come before the first request, because it creates the pool.
 */
#include "CASBAgent.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "CASBLookupRequest.h"
#include "CasbUpdateSanctionedAppsDomainListRequest.h"
#include "Clock.h"
#include "KxAgentProbe.h"
#include "KxDiagManager.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxHTTPConnection.h"
#include "KxHTTPConnectionPool.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "Mutex.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
typedef KxQRMSvrIniParameters P;

namespace {

const char kInspectableName[] = "FilteringService.CASBAgent";
const unsigned kPoolMinimum = 10;
const std::uint16_t kDefaultRetryTimes = 5;
const std::uint32_t kTriggerTimeOutMs = 10000;
const std::uint32_t kDomainListTimeOutMs = 5000;

// Whole milliseconds; the division drops the rest, so 1999 microseconds give 1.
std::int64_t NowMs() { return kstr::Clock::NowMicros() / 1000; }

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

std::string DownloadServerOf(const std::string& name) {
  KxUrl url(name);
  if (url.getProtocol().empty()) url = KxUrl("http://" + name);
  return url.getProtocol() + "://" + url.getHostname();
}

// Failed stages of an exchange, as the trigger and the push log them.
enum Stage { kExchange, kParse, kCheck };

}  // namespace

// The settings are copied once, so a later change of the ini values does not reach a live agent.
// The retry count is raised to at least 0 before the unsigned cast, since -1 would otherwise
// become 4294967295; the check in the body then replaces 0 with 5.
CASBAgent::CASBAgent()
    : m_ServerPort(static_cast<std::uint16_t>(P::getCASBServerPort())),
      m_ServerTimeOutMs(static_cast<std::uint32_t>(P::getCASBServerTimeOut())),
      m_ServerMaxConnections(static_cast<std::uint32_t>(P::getCASBServerMaxConnections())),
      m_MaxRetryTimes(static_cast<std::uint32_t>(std::max(P::getCASBServerMaxRetryTimes(), 0))),
      m_RetryWaitTimeMs(KxTimePeriod::FromMilliseconds(P::getCASBServerRetryWaitTime())),
      m_disableCASBAgent(P::getDisableCASBAgent()),
      m_conditionalLookup(P::getCASBConditionalLookup()),
      m_ignorePrivateIPAddress(P::getCASBIgnorePrivateIPAddress()),
      m_logger(kInspectableName) {
  KxAgentProbe::Note("CASBAgent", "create");
  kstr::diag::KxDiagManager::AddInspectable(kInspectableName, this);
  P::getCASBServerIp(m_ServerIP);
  std::string master;
  P::getDatabaseServerName(master);
  m_DownloadServer = DownloadServerOf(master);
  // A count below 1 would leave the back-off without a threshold and the
  // not-running warning without a divisor.
  if (m_MaxRetryTimes == 0) {
    DIAG_LOG(m_logger, LV_WARN,
             "CASBServerMaxRetryTimes " << P::getCASBServerMaxRetryTimes() << " is out of range, using "
                                        << kDefaultRetryTimes);
    m_MaxRetryTimes = kDefaultRetryTimes;
  }
}

CASBAgent::~CASBAgent() {
  KxAgentProbe::Note("CASBAgent", "delete");
  kstr::diag::KxDiagManager::RemoveInspectable(kInspectableName, this);
  m_pConnPool.reset();
  // The slot is cleared only if it still points here, so destroying an old agent does not
  // unpublish one that has taken its place.
  if (Slot() == this) Slot() = nullptr;
}

void CASBAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("CASBAgent", "setYourself");
}

void CASBAgent::init() {
  KxAgentProbe::Note("CASBAgent", "init");
  if (!m_config.Init()) {
    DIAG_LOG(m_logger, LV_ERROR, "CASB Agent was not able to load Cloud App Agent credentials");
  }
  // The old pool is destroyed before the new one is built. Requests use the pool pointer without a
  // lock, so init must not run while any are under way. A configured maximum of 0 connections
  // becomes 1.
  m_pConnPool.reset();
  m_pConnPool = std::make_unique<KxHTTPConnectionPool>(kPoolMinimum, m_ServerMaxConnections > 0 ? m_ServerMaxConnections : 1);
  m_pConnPool->AddHeader("Content-Type: application/json");
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent server IP = " << m_ServerIP);
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent server port = " << m_ServerPort);
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent server time out(ms) = " << m_ServerTimeOutMs);
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent server max connections = " << m_ServerMaxConnections);
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent max retry times = " << m_MaxRetryTimes);
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent retry wait time(ms) = " << m_RetryWaitTimeMs.MilliSeconds());
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent disable CASBAgent = " << TrueFalse(m_disableCASBAgent));
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent conditional lookup = " << TrueFalse(m_conditionalLookup));
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent ignore private IP address = " << TrueFalse(m_ignorePrivateIPAddress));
  DIAG_LOG(m_logger, LV_DEBUG, "init CASBAgent CAA download server = " << m_DownloadServer);
}

void CASBAgent::shutdown() {
  KxAgentProbe::Note("CASBAgent", "shutdown");
  if (Slot() == this) Slot() = nullptr;
}

// The item names a fault, so "true" means trouble: a running agent reports "false".
KxHealthDataItem_t CASBAgent::GetAgentHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CLOUD_APP_AGENT_DOWN", m_matchingServiceRunning ? L"false" : L"true"};
}

// Reports no failure until a trigger has actually failed. A trigger refused by CheckService leaves
// the flag as it was.
KxHealthDataItem_t CASBAgent::GetDBDownloadHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CLOUD_APP_DB_DOWNLOAD_FAILED", m_lastDBTriggerSuccess ? L"false" : L"true"};
}

// Each counter is read on its own, so figures reported while requests are running need not match
// one another.
void CASBAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("\nCloud App Agent ", m_matchingServiceRunning ? "Running" : "Not Running");
  inspector.report("Number of Total Requests ", m_numRequests.load());
  inspector.report("Number of Requests Errors ", m_numRequestsErrors.load());
  inspector.report("Number of Bad Responses ", m_numBadResponses.load());
  inspector.report("Number of Requests where Cloud App Agent was down ", m_numNoLookupCASBDown.load());
}

// Decides whether a request may go out now: first the off switch, then the credentials, then the
// back-off. Any result other than CASB_NO_ERROR means that the caller must not send, and such a
// refusal does not count as a failed request.
int CASBAgent::CheckService() {
  if (m_disableCASBAgent) {
    // Logs only on every 1000th refusal, to keep busy lookups from flooding the log. The counter
    // is shared with the missing credentials case below.
    if (++m_numNoLookupCASBOff % 1000 == 0) DIAG_LOG(m_logger, LV_DEBUG, "CASB Agent shut off by ini file");
    return CASB::CASB_LOOKUP_DISABLED;
  }
  // While credentials are missing, each call tries to load them again, so the agent recovers
  // without a restart once Init succeeds.
  if (!m_config.HasAuth() && !m_config.Init()) {
    if (++m_numNoLookupCASBOff % 1000 == 0) {
      DIAG_LOG(m_logger, LV_ERROR, "CASB Agent does not have credentials to make requests");
    }
    return CASB::CASB_CONFIG_ERROR;
  }
  // The flag is written without the lock: lookups only lock while it is up.
  if (!m_delayConnCASB) return CASB::CASB_NO_ERROR;
  kstr::Lock<KxCriticalSection> lock(m_sync);
  // Checked again under the lock, since another thread may have ended the back-off while this one
  // waited.
  if (!m_delayConnCASB) return CASB::CASB_NO_ERROR;
  if (!m_matchingServiceRunning) {
    // The count is tested before it is raised, so with a maximum of 5 the warning appears at the
    // 1st, 6th and 11th refusal. The modulo relies on m_MaxRetryTimes never being 0.
    if (m_numNoLookupCASBDown % m_MaxRetryTimes == 0) DIAG_LOG(m_logger, LV_WARN, "Cloud App Agent is not running.");
    ++m_numNoLookupCASBDown;
  }
  const std::int64_t elapsedMs = NowMs() - m_lastConnectFailure.load();
  // The wait must be exceeded, not just reached: with a wait of 5000 ms, a call at 5000 is still
  // refused and one at 5001 goes through.
  if (elapsedMs <= m_RetryWaitTimeMs.MilliSeconds()) return CASB::REQUEST_DELAYED;
  DIAG_LOG(m_logger, LV_ERROR,
           "Cloud App Agent connection Down for " << elapsedMs << " ms, check CASB lookup result for details");
  // Ends the back-off for all threads, not for a single trial request. The failure count restarts
  // at 0, so it takes a full run of new failures to bring the delay back; the agent stays marked
  // as not running until a request succeeds.
  m_delayConnCASB = false;
  m_numCASBFailures.exchange(0);
  return CASB::CASB_NO_ERROR;
}

// Makes one exchange and returns the request's own result, or UNKNOWN without a usable connection
// and NETWORK_ERROR on a standard exception. It leaves the back-off state alone; callers report
// the outcome once they have judged the answer. A `timeOutMs` of 0 selects the configured
// time-out.
int CASBAgent::DoRequest(CASBRequest& request, std::uint32_t timeOutMs) {
  ++m_numRequests;
  const KxTimePeriod timeout = KxTimePeriod::FromMilliseconds(timeOutMs != 0 ? timeOutMs : m_ServerTimeOutMs);
  // Declared outside the try block so that the handler can still hand the connection back to the
  // pool.
  KxBasicConnection* taken = nullptr;
  try {
    if (m_pConnPool) taken = m_pConnPool->Get(timeout);
    auto* connection = dynamic_cast<KxHTTPConnection*>(taken);
    // Covers a missing pool, an empty result from Get and a connection of another type; the last
    // must still go back to the pool.
    if (!connection) {
      if (taken) m_pConnPool->Done(taken, true);
      DIAG_LOG(m_logger, LV_WARN, "Exception encountered during Cloud App Agent Request, cannot get conn object");
      return CASB::UNKNOWN;
    }
    connection->Connect(m_config.GetUser(), m_config.GetPassword(), m_ServerPort, m_ServerIP + request.GetPath(),
                        timeout);
    const int result = request.Execute(*connection);
    m_pConnPool->Done(taken, false);
    return result;
  } catch (const std::exception& e) {
    if (taken) m_pConnPool->Done(taken, false);
    DIAG_LOG(m_logger, LV_WARN, "Exception encountered during Cloud App Agent Request: " << e.what());
    return CASB::NETWORK_ERROR;
  }
}

void CASBAgent::RequestSuccess() {
  // exchange returns the previous value, so when several threads succeed at once only the one that
  // flips the flag logs the recovery.
  if (!m_matchingServiceRunning.exchange(true)) {
    DIAG_LOG(m_logger, LV_WARN, "Filtering Service now connects to the Cloud App Agent.");
  }
  m_delayConnCASB = false;
  m_numCASBFailures.exchange(0);
}

void CASBAgent::RequestFailed() {
  // Each thread keeps the count its own increment produced, so parallel failures cannot miss the
  // threshold. With a maximum of 5, the fifth failure without a success in between starts the
  // delay.
  const std::uint32_t failures = ++m_numCASBFailures;
  // Stored before the delay flag is raised. In the other order, CheckService could see the flag
  // with an old failure time and end the back-off at once.
  m_lastConnectFailure = NowMs();
  if (m_MaxRetryTimes <= failures) {
    DIAG_LOG(m_logger, LV_WARN, "Cloud App Agent failure threshold reached - triggering delay");
    m_delayConnCASB = true;
    m_matchingServiceRunning = false;
  }
}

int CASBAgent::Lookup(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
                      bool checkSanctionedAppMatch) {
  // Receives the result for the embedded URL, which is empty here, and is thrown away.
  KxDisposition scratch;
  return DoLookup(url, ipAddress, disp, std::string(), std::string(), scratch, checkSanctionedAppMatch);
}

int CASBAgent::LookupWithEmbeddedUrl(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
                                     const std::string& embeddedUrl, const std::string& embeddedIpAddress,
                                     KxDisposition& embeddedDisp, bool checkSanctionedAppMatch) {
  return DoLookup(url, ipAddress, disp, embeddedUrl, embeddedIpAddress, embeddedDisp, checkSanctionedAppMatch);
}

int CASBAgent::DoLookup(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
                        const std::string& embeddedUrl, const std::string& embeddedIpAddress,
                        KxDisposition& embeddedDisp, bool checkSanctionedAppMatch) {
  const int gate = CheckService();
  // Only the switched-off case marks both dispositions as skipped; the other refusals return with
  // them unchanged.
  if (gate == CASB::CASB_LOOKUP_DISABLED) {
    disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
    embeddedDisp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
    DIAG_LOG(m_logger, LV_DEBUG, "Cloud App Agent is disabled while Lookup being called");
    return gate;
  }
  if (gate != CASB::CASB_NO_ERROR) return gate;
  // An id from this value upwards counts as already looked up, so no request is sent and the
  // embedded disposition is not filled either.
  if (disp.m_cloudAppId >= KxExtendedCloudApplicationLog::s_cloudAppNotMatched) return CASB::CASB_NO_ERROR;

  CASBLookupRequest request;
  request.ConstructRequest(url, ipAddress, checkSanctionedAppMatch, embeddedUrl, embeddedIpAddress);
  int result = DoRequest(request, 0);
  // A failed exchange counts as a request error, while an answer that fails Parse or Verify counts
  // as a bad response. All three feed the same back-off.
  if (result != CASB::CASB_NO_ERROR) {
    ++m_numRequestsErrors;
    DIAG_LOG(m_logger, LV_WARN, "Could not complete the Cloud App Agent request");
    RequestFailed();
    return result;
  }
  result = request.Parse();
  if (result != CASB::CASB_NO_ERROR) {
    ++m_numBadResponses;
    DIAG_LOG(m_logger, LV_WARN,
             "Cloud App Agent response could not be parsed, body: " << request.GetBody()
                                                                    << ", response: " << request.GetResponse());
    RequestFailed();
    return result;
  }
  result = request.Verify();
  if (result != CASB::CASB_NO_ERROR) {
    ++m_numBadResponses;
    DIAG_LOG(m_logger, LV_WARN,
             "Cloud App Agent lookup response is invalid: " << request.GetBody()
                                                            << ", response: " << request.GetResponse());
    if (request.HasError()) DIAG_LOG(m_logger, LV_WARN, "Cloud App Agent Error: " << request.GetError());
    RequestFailed();
    return result;
  }
  // Runs only after Verify has accepted the answer, so a failed exchange or a bad answer never
  // reaches the dispositions.
  request.ConstructResult(disp, embeddedDisp);
  if (checkSanctionedAppMatch && disp.m_cloudAppIsSanctionedApp &&
      disp.m_cloudAppId == KxExtendedCloudApplicationLog::s_cloudAppNotMatched) {
    DIAG_LOG(m_logger, LV_DEBUG, "Sanctioned App matched but no Cloud App data");
  }
  RequestSuccess();
  return CASB::CASB_NO_ERROR;
}

// Takes the stage as an int because the enum is local to this source file. For a failed exchange
// it returns before the response is used, as there may be none to show.
void CASBAgent::LogFailedAttempt(int stage, const CASBRequest& request, bool withError) {
  if (stage == kExchange) {
    ++m_numRequestsErrors;
    DIAG_LOG(m_logger, LV_ERROR, "Could not complete the Cloud App Agent request");
    return;
  }
  ++m_numBadResponses;
  if (stage == kParse) {
    DIAG_LOG(m_logger, LV_ERROR, "Cloud App Agent response could not be parsed- response: " << request.GetResponse());
    return;
  }
  DIAG_LOG(m_logger, LV_ERROR,
           "Cloud App Agent trigger response is missing required key, body- response: " << request.GetResponse());
  if (withError && request.HasError()) DIAG_LOG(m_logger, LV_ERROR, "Cloud App Agent Error: " << request.GetError());
}

int CASBAgent::TriggerDbDownload(const CASBTriggerDbDownloadRequest::DBDownloadProxyInfo_t& proxy,
                                 const std::string& downloadServer) {
  const int gate = CheckService();
  if (gate != CASB::CASB_NO_ERROR) return gate;
  DIAG_LOG(m_logger, LV_DEBUG, "Triggering Cloud App database download");
  CASBTriggerDbDownloadRequest request;
  // The body carries the proxy password: it is never logged.
  request.ConstructRequest(downloadServer.empty() ? m_DownloadServer : downloadServer, proxy);
  // Moved on just before each step, so on failure it names the step that failed: if Parse succeeds
  // and Verify does not, it is kCheck.
  int stage = kExchange;
  int result = DoRequest(request, kTriggerTimeOutMs);
  if (result == CASB::CASB_NO_ERROR) {
    stage = kParse;
    result = request.Parse();
  }
  if (result == CASB::CASB_NO_ERROR) {
    stage = kCheck;
    result = request.Verify();
  }
  if (result != CASB::CASB_NO_ERROR) {
    LogFailedAttempt(stage, request, true);
    m_lastDBTriggerSuccess = false;
    // There is no retry here, but the failure adds to the shared count, so repeated failed
    // triggers can also suspend lookups.
    RequestFailed();
    return result;
  }
  m_lastDBTriggerSuccess = true;
  RequestSuccess();
  return CASB::CASB_NO_ERROR;
}

int CASBAgent::UpdateSanctionedAppsDomainList(const std::vector<std::string>& domainList) {
  // The gate is passed once, before the loop. Failures inside the loop may start the back-off for
  // other callers, but the remaining attempts still go out.
  const int gate = CheckService();
  if (gate != CASB::CASB_NO_ERROR) return gate;
  DIAG_LOG(m_logger, LV_DEBUG, "Sending Sanctioned Apps domain list to Cloud App Agent");
  CasbUpdateSanctionedAppsDomainListRequest request;
  // Built once; every attempt sends the same request object again.
  request.ConstructRequest(domainList);
  for (unsigned attempts = 0;;) {
    int stage = kExchange;
    int result = DoRequest(request, kDomainListTimeOutMs);
    if (result == CASB::CASB_NO_ERROR) {
      stage = kParse;
      result = request.Parse();
    }
    if (result == CASB::CASB_NO_ERROR) {
      stage = kCheck;
      result = request.Verify();
    }
    if (result == CASB::CASB_NO_ERROR) {
      std::string summary;
      request.ConstructResult(summary);
      if (!summary.empty()) DIAG_LOG(m_logger, LV_DEBUG, "UpdateSanctionedAppsDomainList result: " << summary);
      RequestSuccess();
      return CASB::CASB_NO_ERROR;
    }
    LogFailedAttempt(stage, request, true);
    RequestFailed();
    ++attempts;
    // Tested before the wait, so the last failure returns at once: a maximum of 5 gives 5 attempts
    // and 4 waits. The caller gets the result of the final attempt.
    if (attempts >= m_MaxRetryTimes) {
      DIAG_LOG(m_logger, LV_ERROR, "UpdateSanctionedAppsDomainList " << attempts << " requests failed");
      return result;
    }
    // Blocks the calling thread for the whole retry wait. m_sync is not held here, so lookups on
    // other threads carry on.
    std::this_thread::sleep_for(m_RetryWaitTimeMs.ToDuration());
    DIAG_LOG(m_logger, LV_DEBUG, "Retrying " << attempts << " time(s)");
  }
}
