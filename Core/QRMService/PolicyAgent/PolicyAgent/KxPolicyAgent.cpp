#include "KxPolicyAgent.h"

#include <mutex>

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
