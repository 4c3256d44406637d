#ifndef KXPOLICYAGENT_H
#define KXPOLICYAGENT_H

#include <string>
#include <unordered_set>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInetAddress.h"
#include "KxSafeSearch.h"
#include "KxSingleton.h"

// The policy agent, in the least form that the database's section loaders
// need: the single agent (itself(), set by whoever creates it), its
// permitted hosts and its safe-search rewriter. The agent's own build
// replaces this class.
class KxPolicyAgent {
 public:
  typedef std::unordered_set<KxInetAddress, hash_KxInetAddress, eq_KxInetAddress> IpSet_t;
  typedef std::unordered_set<std::string> DomainSet_t;

  KX_SINGLETON_SLOT(KxPolicyAgent)

  static KxPolicyAgent* itself() { return Slot(); }
  static void setYourself(KxPolicyAgent* agent) { Slot() = agent; }

  // Replaces both permitted sets with the distinct entries given, together.
  void setPermittedHosts(const std::vector<KxInetAddress>& ips, const std::vector<std::string>& domains);
  void SetSafeSearchConfig(const KxSafeSearch::IpMap_t& ipMap, const KxSafeSearch::DomainMap_t& domainMap,
                           const KxSafeSearch::KeyMap_t& keyMap) {
    m_safeSearch.SetConfig(ipMap, domainMap, keyMap);
  }

  void GetPermittedHosts(IpSet_t& ips, DomainSet_t& domains) const;
  unsigned GetPermittedHostsCount() const;
  const KxSafeSearch& GetSafeSearch() const { return m_safeSearch; }

 private:
  mutable KxCriticalSection m_permittedLock;
  IpSet_t m_permittedIps;
  DomainSet_t m_permittedDomains;
  unsigned m_permittedCount = 0;
  KxSafeSearch m_safeSearch;
};

#endif
