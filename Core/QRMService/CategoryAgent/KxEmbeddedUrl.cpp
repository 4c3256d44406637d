#include "KxEmbeddedUrl.h"

void KxEmbeddedUrl::SetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                              PatternIndexToPatternList_t& patterns) {
  IpToPatternIndexList_t newIps = ips;
  DomainToPatternIndexList_t newDomains = domains;
  PatternIndexToPatternList_t newPatterns = patterns;
  KxSemWriteLock<KxRWMutex> w(m_lock);
  m_ips.swap(newIps);
  m_domains.swap(newDomains);
  m_patterns.swap(newPatterns);
  ++m_configCount;
}

void KxEmbeddedUrl::GetConfig(IpToPatternIndexList_t& ips, DomainToPatternIndexList_t& domains,
                              PatternIndexToPatternList_t& patterns) const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  ips = m_ips;
  domains = m_domains;
  patterns = m_patterns;
}

unsigned KxEmbeddedUrl::GetConfigCount() const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  return m_configCount;
}
