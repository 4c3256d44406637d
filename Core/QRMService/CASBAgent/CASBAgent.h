#ifndef CASBAGENT_H
#define CASBAGENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CASBConfig.h"
#include "CASBTriggerDbDownloadRequest.h"
#include "KxAgent.h"
#include "KxCriticalSection.h"
#include "KxDisposition.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxServerManagerBase.h"
#include "KxSingleton.h"
#include "KxTimePeriod.h"

class CASBRequest;
class KxHTTPConnectionPool;

// The filtering service's client of the cloud-application agent (a program
// on the same host): JSON documents POSTed over pooled HTTP connections with
// Basic credentials derived by CASBConfig. Every public operation runs a gate
// (switched off: 3; no credentials: 4; back-off in force: 9), sends at most
// its stated requests and returns a CASB::eCASBStatusCodes value; network
// and transfer exceptions never reach the caller.
//
// After CASBServerMaxRetryTimes failed exchanges in a row the agent is marked
// not running and the gate answers 9 until the retry wait has passed since
// the last failure; the next success marks it running again.
//
// Threading: lookups run on many threads at once; counters and flags are
// atomics, the back-off decision is taken under m_sync.
class CASBAgent : public KxAgent, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(CASBAgent)

  // Copies the ini settings and registers for inspection.
  CASBAgent();
  ~CASBAgent() override;
  CASBAgent(const CASBAgent&) = delete;
  CASBAgent& operator=(const CASBAgent&) = delete;

  // The published agent, or null.
  static CASBAgent* itself() { return Slot(); }

  void setYourself() override;
  // Loads the credentials (a failure is retried by the gate) and makes the pool.
  void init() override;
  // Unpublishes the agent; nothing else.
  void shutdown() override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Health of the agent and of the last catalogue download trigger.
  KxHealthDataItem_t GetAgentHealthData() const;
  KxHealthDataItem_t GetDBDownloadHealthData() const;

  virtual int Lookup(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
             bool checkSanctionedAppMatch);
  // Fills the cloud-application fields of both dispositions.
  virtual int LookupWithEmbeddedUrl(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
                                    const std::string& embeddedUrl, const std::string& embeddedIpAddress,
                                    KxDisposition& embeddedDisp, bool checkSanctionedAppMatch);

  // Asks the agent to download its catalogue from `downloadServer` (empty:
  // the default derived from MasterDatabaseServerName). Blocks up to 10 s.
  int TriggerDbDownload(const CASBTriggerDbDownloadRequest::DBDownloadProxyInfo_t& proxy, const std::string& downloadServer);
  // Sends the sanctioned applications' domains, with up to
  // CASBServerMaxRetryTimes attempts and the retry wait between them.
  int UpdateSanctionedAppsDomainList(const std::vector<std::string>& domainList);

  virtual bool ConditionalLookupEnabled() const { return m_conditionalLookup; }
  virtual bool IgnorePrivateIPAddressEnabled() const { return m_ignorePrivateIPAddress; }

  std::atomic<bool> m_matchingServiceRunning{true};
  std::atomic<bool> m_lastDBTriggerSuccess{true};

 private:
  int CheckService();
  int DoRequest(CASBRequest& request, std::uint32_t timeOutMs);
  void RequestSuccess();
  void RequestFailed();
  int DoLookup(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
               const std::string& embeddedUrl, const std::string& embeddedIpAddress, KxDisposition& embeddedDisp,
               bool checkSanctionedAppMatch);
  // Logs a failed trigger or push attempt as both of them do.
  void LogFailedAttempt(int stage, const CASBRequest& request, bool withError);

  std::atomic<bool> m_delayConnCASB{false};
  std::unique_ptr<KxHTTPConnectionPool> m_pConnPool;
  std::string m_ServerIP;
  std::uint16_t m_ServerPort;
  std::uint32_t m_ServerTimeOutMs;
  std::uint32_t m_ServerMaxConnections;
  std::uint32_t m_MaxRetryTimes;  // at least 1
  KxTimePeriod m_RetryWaitTimeMs;
  bool m_disableCASBAgent;
  bool m_conditionalLookup;
  bool m_ignorePrivateIPAddress;
  std::string m_DownloadServer;
  std::atomic<std::uint32_t> m_numRequests{0};
  std::atomic<std::uint32_t> m_numCASBFailures{0};
  std::atomic<std::uint32_t> m_numRequestsErrors{0};
  std::atomic<std::uint32_t> m_numBadResponses{0};
  std::atomic<std::uint32_t> m_numNoLookupCASBOff{0};
  std::atomic<std::uint32_t> m_numNoLookupCASBDown{0};
  // Milliseconds since the epoch (platform clock) of the last failed exchange.
  std::atomic<std::int64_t> m_lastConnectFailure{0};
  CASBConfig m_config;
  KxCriticalSection m_sync;
  kstr::diag::KxLogger m_logger;
};

#endif
