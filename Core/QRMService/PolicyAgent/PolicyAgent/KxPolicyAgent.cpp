#include "KxPolicyAgent.h"

#include <mutex>

#include "KxAgentProbe.h"
#include "KxTimer.h"

KxPolicyAgent::KxPolicyAgent() : m_valueClassData(std::make_unique<KxValueClassData>()) {
  KxAgentProbe::Note("KxPolicyAgent", "create");
}

KxPolicyAgent::~KxPolicyAgent() {
  KxAgentProbe::Note("KxPolicyAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxPolicyAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxPolicyAgent", "setYourself");
}

void KxPolicyAgent::init() {
  KxAgentProbe::Note("KxPolicyAgent", "init");
  // Loads from the broker and registers for its changes.
  m_data = std::make_unique<KxPolicySetData>();
  m_cache = std::make_unique<KxPolicyCache>(*m_data, KxTimer::GetDefault());
}

void KxPolicyAgent::shutdown() {
  KxAgentProbe::Note("KxPolicyAgent", "shutdown");
  if (m_cache) m_cache->Stop();
  m_cache.reset();
  m_data.reset();
}

void KxPolicyAgent::GetDestIpFromUrl(const KxUrl& url, std::string& ip) {
  KxInetAddress address;
  url.getIpAddress(address);
  ip = address.IsAnyAddress() ? std::string() : address.ToString();
}

int KxPolicyAgent::lookup(KxUrl&, KxUser&, const KxInetAddress&, Method, KxDisposition&, bool&,
                          const std::vector<unsigned short>&, const std::vector<unsigned short>&, const std::string&,
                          KxDALTConnection*) {
  return LOOKUP_OK;
}

int KxPolicyAgent::lookup(KxUrl&, KxUser&, const KxInetAddress&, Method, KxDisposition&, bool&, KxDALTConnection*) {
  return LOOKUP_OK;
}

void KxPolicyAgent::ProtocolLookup(short, int, const KxInetAddress&, const KxInetAddress&, KxUser&, KxDALTConnection*,
                                   KxProtocolResult&) {}

void KxPolicyAgent::setPermittedHosts(const std::vector<KxInetAddress>& ips, const std::vector<std::string>& domains) {
  IpSet_t newIps(ips.begin(), ips.end());
  DomainSet_t newDomains(domains.begin(), domains.end());
  std::lock_guard<KxCriticalSection> g(m_permittedLock);
  m_permittedIps.swap(newIps);
  m_permittedDomains.swap(newDomains);
  ++m_permittedCount;
}

void KxPolicyAgent::GetPermittedHosts(IpSet_t& ips, DomainSet_t& domains) const {
  std::lock_guard<KxCriticalSection> g(m_permittedLock);
  ips = m_permittedIps;
  domains = m_permittedDomains;
}

unsigned KxPolicyAgent::GetPermittedHostsCount() const {
  std::lock_guard<KxCriticalSection> g(m_permittedLock);
  return m_permittedCount;
}

void KxPolicyAgent::GetCachedUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) const {
  if (m_cache) {
    m_cache->GetCachedUserGroups(userPath, groups);
    return;
  }
  std::lock_guard<KxCriticalSection> g(m_groupsLock);
  auto it = m_userGroups.find(userPath);
  if (it != m_userGroups.end()) groups = it->second;
}

void KxPolicyAgent::SetCachedUserGroups(const KxWString& userPath, const std::vector<KxWString>& groups) {
  std::lock_guard<KxCriticalSection> g(m_groupsLock);
  m_userGroups[userPath] = groups;
}
