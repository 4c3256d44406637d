#ifndef KXSAFESEARCH_H
#define KXSAFESEARCH_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "KxCriticalSection.h"
#include "KxInetAddress.h"

// The policy agent's safe-search rewriter, in the least form the database
// loader needs: it keeps copies of the three tables. Rewriting URLs belongs
// to the agent's own build.
class KxSafeSearch {
 public:
  typedef std::unordered_multimap<KxInetAddress, std::uint32_t, hash_KxInetAddress, eq_KxInetAddress> IpMap_t;
  typedef std::unordered_multimap<std::string, std::uint32_t> DomainMap_t;
  typedef std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> KeyMap_t;

  // Copies the tables over the rewriter's own under m_lock.
  void SetConfig(const IpMap_t& ipMap, const DomainMap_t& domainMap, const KeyMap_t& keyMap);
  void GetConfig(IpMap_t& ipMap, DomainMap_t& domainMap, KeyMap_t& keyMap) const;
  unsigned GetConfigCount() const;

  bool m_active = false;

 private:
  IpMap_t m_ipMap;
  DomainMap_t m_domainMap;
  KeyMap_t m_keyMap;
  mutable KxCriticalSection m_lock;
  unsigned m_configCount = 0;
};

#endif
