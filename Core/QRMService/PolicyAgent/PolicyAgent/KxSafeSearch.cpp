#include "KxSafeSearch.h"

#include <mutex>

void KxSafeSearch::SetConfig(const IpMap_t& ipMap, const DomainMap_t& domainMap, const KeyMap_t& keyMap) {
  std::lock_guard<KxCriticalSection> g(m_lock);
  m_ipMap = ipMap;
  m_domainMap = domainMap;
  m_keyMap = keyMap;
  ++m_configCount;
}

void KxSafeSearch::GetConfig(IpMap_t& ipMap, DomainMap_t& domainMap, KeyMap_t& keyMap) const {
  std::lock_guard<KxCriticalSection> g(m_lock);
  ipMap = m_ipMap;
  domainMap = m_domainMap;
  keyMap = m_keyMap;
}

unsigned KxSafeSearch::GetConfigCount() const {
  std::lock_guard<KxCriticalSection> g(m_lock);
  return m_configCount;
}
