/*
 * Owns the parts that policy lookups need and manages their lifetime, and keeps the lookup
 * counters and the permitted hosts. Construction makes the long-lived parts, setYourself publishes
 * the agent as the current one, and init builds the policy set with the parts that work on it.
 * shutdown releases the parts made by init in an order that keeps the policy set alive until its
 * users are gone. The destructor runs shutdown again for whatever is left.
 */
#include "KxPolicyAgent.h"

#include <cstdio>
#include <mutex>

#include "CloudAppCache.h"
#include "KxAgentProbe.h"
#include "KxBlockServerConfig.h"
#include "KxBrokerAgent.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxNetworkException.h"
#include "KxPasswordOverriders.h"
#include "KxPolicyExceptionManager.h"
#include "KxProtocolLookup.h"
#include "KxQRMSvrIniParameters.h"
#include "KxReferNoUrlPolicyExceptionManager.h"
#include "KxTunneledMap.h"
#include "KxUserAccountOverriders.h"

namespace {

const char* const kPolicyAgentInspectName = "FilteringService.Policies.PolicyAgent";

}  // namespace

// The delegated constructor has finished when this body starts, so an exception that leaves the
// body still runs the destructor, which takes the inspection entry back. Only a failure of the
// tunnelled map is absorbed here; one from the overriders passes to the caller.
KxPolicyAgent::KxPolicyAgent() : KxPolicyAgent(nullptr, nullptr, nullptr, nullptr, new KxValueClassData) {
  // The tunnelled-protocol map and the overriders read and watch the broker;
  // without one (an agent made outside the service) they are left out.
  if (KxBrokerAgent::Slot()) {
    try {
      m_pTunneledMap = std::make_unique<KxTunneledMap>();
    } catch (const std::exception& e) {
      // No tunnelled protocol is then recognised.
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "KxPolicyAgent: no policy service for tunneled protocols - " << e.what());
    }
    m_pPasswordOverriders = std::make_unique<KxPasswordOverriders>(false);
    m_pUserAccountOverriders = std::make_unique<KxUserAccountOverriders>(false, true);
  }
  m_pSafeSearchUpdater = std::make_unique<KxSafeSearchUpdater>(m_safeSearch);
}

// Takes ownership of the pointers. The value class data is replaced by a fresh object when null,
// while the other parts may stay null. The agent does not make itself the current one; that is
// left to setYourself.
KxPolicyAgent::KxPolicyAgent(KxTunneledMap* tunneledMap, KxPasswordOverriders* passwordOverriders,
                             KxUserAccountOverriders* accountOverriders, KxSafeSearchUpdater* safeSearchUpdater,
                             KxValueClassData* valueClassData)
    : m_lookupRateCounter(L"Kestrion", L"Total Requests/sec", L"Total HTTP requests per second", 0, 0),
      m_allowedRateCounter(L"Kestrion", L"Permitted Requests/sec", L"Total HTTP requests that are permitted per second",
                           0, 0),
      m_blockedRateCounter(L"Kestrion", L"Blocked Requests/sec", L"Total HTTP requests that are blocked per second", 0,
                           0),
      m_uncategorizedRawCounter(L"Kestrion", L"Uncategorized Requests (percent)",
                                L"Percentage of requests that are uncategorized", 1, 0),
      m_myStartTime(KxTimeAndDate::Now()),
      m_pTunneledMap(tunneledMap),
      m_pPasswordOverriders(passwordOverriders),
      m_pUserAccountOverriders(accountOverriders),
      m_pSafeSearchUpdater(safeSearchUpdater),
      m_pValueClassData(valueClassData ? valueClassData : new KxValueClassData),
      m_logger("FilteringService.Policies.Lookup") {
  KxAgentProbe::Note("KxPolicyAgent", "create");
  try {
    m_yesListCache = std::make_unique<KxYesListCache>();
  } catch (const std::exception& e) {
    // The URL lists keep their match mode until a service is reachable.
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "KxPolicyAgent: no policy service for the yes-list mode - " << e.what());
  }
  // Done last, when the members an inspection reads are already constructed.
  kstr::diag::KxDiagManager::AddInspectable(kPolicyAgentInspectName, this);
}

// The inspection entry goes first, so that no report is asked of an object being torn down. The
// slot is cleared only if it still names this agent; destroying another instance leaves the
// current one in place.
KxPolicyAgent::~KxPolicyAgent() {
  kstr::diag::KxDiagManager::RemoveInspectable(kPolicyAgentInspectName, this);
  KxAgentProbe::Note("KxPolicyAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
  // Parts init made and shutdown did not release go before the timer.
  shutdown();
}

void KxPolicyAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxPolicyAgent", "setYourself");
}

std::unique_ptr<KxPolicySetData> KxPolicyAgent::MakePolicySetData() { return std::make_unique<KxPolicySetData>(); }

std::unique_ptr<KxPolicyCache> KxPolicyAgent::MakePolicyCache(KxPolicySetData& data, KxTimer& timer) {
  return std::make_unique<KxPolicyCache>(data, timer);
}

std::unique_ptr<CloudAppCache> KxPolicyAgent::MakeCloudAppCache(KxPolicySetData& data, KxTimer& timer) {
  return std::make_unique<CloudAppCache>(data, timer);
}

std::unique_ptr<KxBlockServerConfig> KxPolicyAgent::MakeBlockServerConfig() {
  return std::make_unique<KxBlockServerConfig>();
}

std::unique_ptr<KxProtocolLookup> KxPolicyAgent::MakeProtocolLookup(KxPolicySetData& data, KxTimer& timer) {
  return std::make_unique<KxProtocolLookup>(data, timer);
}

// The manager is initialised before it is handed over. If its init throws, the manager is
// destroyed and the exception leaves the agent's init as well.
std::unique_ptr<KxPolicyExceptionManager> KxPolicyAgent::MakePolicyExceptionManager() {
  auto manager = std::make_unique<KxPolicyExceptionManager>();
  manager->init();
  return manager;
}

std::unique_ptr<KxReferNoUrlPolicyExceptionManager> KxPolicyAgent::MakeReferNoUrlPolicyExceptionManager() {
  auto manager = std::make_unique<KxReferNoUrlPolicyExceptionManager>();
  manager->init();
  return manager;
}

// The policy set comes first because the cache, the cloud application cache and the protocol
// lookup are built on it. Run shutdown before calling this again: m_data is replaced first, while
// the old cache would still be tied to the old set.
void KxPolicyAgent::init() {
  KxAgentProbe::Note("KxPolicyAgent", "init");
  m_data = MakePolicySetData();
  m_cache = MakePolicyCache(*m_data, m_timer);
  m_cloudAppCache = MakeCloudAppCache(*m_data, m_timer);
  m_blockServerConfig = MakeBlockServerConfig();
  m_protocolLookup = MakeProtocolLookup(*m_data, m_timer);
  m_policyExceptionManager = MakePolicyExceptionManager();
  m_pReferNoUrlPolicyExceptionManager = MakeReferNoUrlPolicyExceptionManager();
  if (m_blockServerConfig) m_blockServerConfig->SetYourself();

  m_blockPageServerPort = static_cast<unsigned short>(KxQRMSvrIniParameters::getHTTPServerPort());
  // Cleared first, so that a repeated init does not keep an old name if the getter leaves its
  // argument alone.
  m_blockPageServerName.clear();
  KxQRMSvrIniParameters::getBlockPageServerName(m_blockPageServerName);
  m_UserDefinedBlockPage.clear();
  KxQRMSvrIniParameters::getUserDefinedBlockPage(m_UserDefinedBlockPage);
  m_downloadServerName.clear();
  KxQRMSvrIniParameters::getDatabaseServerName(m_downloadServerName);
  m_regkeyInfoServerName.clear();
  KxQRMSvrIniParameters::getRegkeyInfoServerName(m_regkeyInfoServerName);
  m_downloadServerIP.clear();
  m_regkeyInfoServerIP.clear();
  try {
    ResolveServer(m_downloadServerName, m_downloadServerIP);
  } catch (const KxNetworkException&) {
    // Leaving here also skips the second name. Nothing else is lost, because resolving addresses
    // is the last step of init.
    return;  // both addresses stay empty
  }
  try {
    ResolveServer(m_regkeyInfoServerName, m_regkeyInfoServerIP);
  } catch (const KxNetworkException&) {
  }
}

// The call hands back an array that must be freed here, so it is copied into a vector and deleted
// at once. A null array counts as empty whatever count says. The first address is used, and ip
// stays as it was when there is none.
void KxPolicyAgent::ResolveServer(const std::string& name, std::string& ip) {
  KxInetAddress* addresses = nullptr;
  int count = 0;
  KxInetAddress::GetAllAddresses(name, addresses, count, false);
  std::vector<KxInetAddress> list(addresses, addresses + (addresses ? count : 0));
  delete[] addresses;
  if (!list.empty()) ip = list.front().ToString();
}

// May be called repeatedly, since resetting an empty pointer does nothing. The probe notes only a
// call that finds a policy set or cache, so the destructor adds no second note after an explicit
// shutdown.
void KxPolicyAgent::shutdown() {
  if (m_data || m_cache) KxAgentProbe::Note("KxPolicyAgent", "shutdown");
  // The cache is stopped before it is destroyed, and its users of m_data go before m_data itself.
  if (m_cache) m_cache->Stop();
  m_cache.reset();
  m_cloudAppCache.reset();
  // The protocol lookup's cache holds the policy set and a timer request.
  m_protocolLookup.reset();
  m_blockServerConfig.reset();
  m_data.reset();
  m_policyExceptionManager.reset();
  m_pReferNoUrlPolicyExceptionManager.reset();
}

// The counters are read one after another while lookups may go on, so the report is not a snapshot
// of one moment.
void KxPolicyAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("downloadServerName", m_downloadServerName);
  inspector.report("downloadServerIP", m_downloadServerIP);
  inspector.report("uncategorizedLookups", std::to_string(m_uncategorizedLookups.load(std::memory_order_relaxed)));
  inspector.report("checkReauthFromStateServer", std::to_string(m_checkReauthFromStateServer.load()));
  inspector.report("reauthFromStateServer", std::to_string(m_reauthFromStateServer.load()));
  inspector.report("checkQuotaFromStateServer", std::to_string(m_checkQuotaFromStateServer.load()));
  inspector.report("quotaFromStateServer", std::to_string(m_quotaFromStateServer.load()));
  inspector.report("checkContinueFromStateServer", std::to_string(m_checkContinueFromStateServer.load()));
  inspector.report("continueFromStateServer", std::to_string(m_continueFromStateServer.load()));
  inspector.report("totalLookups", std::to_string(m_totalLookups.load()));
  // Both values are read once into locals, so the rate agrees with the two counts reported. 3
  // successes of 4 recommended give "75.00%"; with none recommended the rate is "0.00%" and no
  // division takes place.
  const std::uint32_t recommended = m_recommendedRealTimeLookups.load();
  const std::uint32_t successful = m_successfulRealTimeLookups.load();
  inspector.report("recommendedRealTimeLookups", std::to_string(recommended));
  inspector.report("successfulRealTimeLookups", std::to_string(successful));
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2f%%", recommended ? successful * 100.0 / recommended : 0.0);
  inspector.report("realTimeLookupsSuccessRate", rate);
  inspector.report("trueFileTypeBlocks", std::to_string(m_tftBlocks.load()));
}

void KxPolicyAgent::SetLookupStatsForTests(std::uint32_t total, std::uint32_t uncategorized, std::uint32_t recommended,
                                           std::uint32_t successful) {
  m_totalLookups = total;
  m_uncategorizedLookups = uncategorized;
  m_recommendedRealTimeLookups = recommended;
  m_successfulRealTimeLookups = successful;
}

// A null cache is accepted and makes GetCachedUserGroups fall back to the agent's own table.
void KxPolicyAgent::SetPolicyCacheForTests(std::unique_ptr<KxPolicyCache> cache) {
  if (m_cache) m_cache->Stop();
  m_cache = std::move(cache);
}

// Parts built on the earlier set are not rebuilt, so a test must not go on using them.
void KxPolicyAgent::SetDataForTests(std::unique_ptr<KxPolicySetData> data) { m_data = std::move(data); }

// Throws before init and after shutdown. The reference is valid only until the policy set is
// released or replaced.
const KxPolicySetData& KxPolicyAgent::getData() const {
  if (!m_data) throw KxException("KxPolicyAgent::getData() data is NULL, startup/shutdown?");
  return *m_data;
}

// Needs m_cache, so call it only between init and shutdown or with a test's cache in place.
bool KxPolicyAgent::isPolicyGlobal() { return m_cache->IsPolicyGlobal(); }

void KxPolicyAgent::GetDestIpFromUrl(const KxUrl& url, std::string& ip) {
  KxInetAddress address;
  url.getIpAddress(address);
  // The "any" address means that the URL yielded no usable address and is reported as an empty
  // string.
  ip = address.IsAnyAddress() ? std::string() : address.ToString();
}

// The new sets are completed before they are published, and readers holding the previous ones keep
// them unchanged. The counter goes up by one per call, not per host: two calls with five hosts
// each add 2. It is raised after publishing, so whoever sees the new count also finds the new
// sets.
void KxPolicyAgent::setPermittedHosts(const std::vector<KxInetAddress>& ips, const std::vector<std::string>& domains) {
  auto hosts = std::make_shared<PermittedHosts>();
  hosts->ips.insert(ips.begin(), ips.end());
  hosts->domains.insert(domains.begin(), domains.end());
  m_permitted.Publish(std::move(hosts));
  ++m_permittedCount;
}

void KxPolicyAgent::GetPermittedHosts(IpSet_t& ips, DomainSet_t& domains) const {
  // A single copy serves both results, so addresses and domains come from the same publication.
  const std::shared_ptr<const PermittedHosts> hosts = m_permitted.Copy();
  ips = hosts->ips;
  domains = hosts->domains;
}

unsigned KxPolicyAgent::GetPermittedHostsCount() const { return m_permittedCount.load(); }

// When a cache exists it alone answers, and m_userGroups is not consulted. Without one, an unknown
// user leaves groups untouched and the result is still true.
bool KxPolicyAgent::GetCachedUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) const {
  if (m_cache) return m_cache->GetCachedUserGroups(userPath, groups);
  std::lock_guard<KxCriticalSection> g(m_groupsLock);
  auto it = m_userGroups.find(userPath);
  if (it != m_userGroups.end()) groups = it->second;
  return true;
}

// Replaces the user's earlier list instead of adding to it.
void KxPolicyAgent::SetCachedUserGroups(const KxWString& userPath, const std::vector<KxWString>& groups) {
  std::lock_guard<KxCriticalSection> g(m_groupsLock);
  m_userGroups[userPath] = groups;
}
