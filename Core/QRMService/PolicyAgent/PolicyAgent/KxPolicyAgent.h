#ifndef KXPOLICYAGENT_H
#define KXPOLICYAGENT_H

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include "KxCriticalSection.h"
#include "KxPolicyCache.h"
#include "KxDisposition.h"
#include "KxInetAddress.h"
#include "KxPolicySetData.h"
#include "KxProtocolResult.h"
#include "KxSafeSearch.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "KxValueClassData.h"
#include "KxWString.h"
#include "KxAgent.h"
#include "KxDALTConnection.h"
#include "KxSingleton.h"

// The policy agent's shell: its place in the service's life (publish, init,
// shutdown), what the service frame calls of it, and what the database's
// section loaders hand it (permitted hosts, safe-search rewriter); the
// agent's own work comes with its subsystem. Deleting the published agent
// clears itself().
class KxPolicyAgent : public KxAgent {
 public:
  typedef std::unordered_set<KxInetAddress, hash_KxInetAddress, eq_KxInetAddress> IpSet_t;
  typedef std::unordered_set<std::string> DomainSet_t;

  KX_SINGLETON_SLOT(KxPolicyAgent)

  KxPolicyAgent();
  ~KxPolicyAgent() override;
  KxPolicyAgent(const KxPolicyAgent&) = delete;
  KxPolicyAgent& operator=(const KxPolicyAgent&) = delete;

  // The published agent, or null.
  static KxPolicyAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  enum Method { GET = 0, POST = 1, CONNECT = 2 };
  enum LookupResult { LOOKUP_OK = 0, REDO_WITH_NEW_USER = 1 };

  // The URL's resolved destination address as text, empty for the any-address.
  static void GetDestIpFromUrl(const KxUrl& url, std::string& ip);

  // The HTTP filtering decision into `disp`; REDO_WITH_NEW_USER when the
  // user was replaced and the lookup should run again. `connection` may be
  // null.
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol,
                     const std::vector<unsigned short>& dynamicallyGeneratedCategories,
                     const std::vector<unsigned short>& tftCodes, const std::string& refererException,
                     KxDALTConnection* connection);
  virtual int lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                     KxDisposition& disp, bool& logProtocol, KxDALTConnection* connection);
  virtual void ProtocolLookup(short protocolID, int port, const KxInetAddress& srcAddr,
                              const KxInetAddress& destAddr, KxUser& user, KxDALTConnection* connection,
                              KxProtocolResult& lookupResult);
  virtual bool SanctionedAppsEnabled() { return false; }

  // Replaces both permitted sets with the distinct entries given, together.
  void setPermittedHosts(const std::vector<KxInetAddress>& ips, const std::vector<std::string>& domains);
  void SetSafeSearchConfig(const KxSafeSearch::IpMap_t& ipMap, const KxSafeSearch::DomainMap_t& domainMap,
                           const KxSafeSearch::KeyMap_t& keyMap) {
    m_safeSearch.SetConfig(ipMap, domainMap, keyMap);
  }

  void GetPermittedHosts(IpSet_t& ips, DomainSet_t& domains) const;
  unsigned GetPermittedHostsCount() const;
  const KxSafeSearch& GetSafeSearch() const { return m_safeSearch; }

  // The risk classes, made with the agent (empty without a broker agent).
  KxValueClassData& GetValueClassData() { return *m_valueClassData; }
  // Period of the agent's cache cleanup timers, seconds.
  static constexpr int s_policyCacheTimeCycle = 30;
  // The lower-cased paths of the user's groups, from the policy cache when
  // the agent has one (KxCommException of the directory proxy passes);
  // without one, those set with SetCachedUserGroups, else `groups` stays.
  void GetCachedUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) const;
  void SetCachedUserGroups(const KxWString& userPath, const std::vector<KxWString>& groups);

  // The live policy set; throws KxException when there is none.
  const KxPolicySetData& getData() const;
  // The policy cache (made by init), or null.
  KxPolicyCache* GetPolicyCache() const { return m_cache.get(); }
  // Tests: installs the cache the agent holds (null removes it).
  void SetPolicyCacheForTests(std::unique_ptr<KxPolicyCache> cache) { m_cache = std::move(cache); }
  // Tests: installs the set the agent holds (null removes it).
  void SetDataForTests(std::unique_ptr<KxPolicySetData> data) { m_data = std::move(data); }

  // Quota sessions, kept per user path and address: the session end in
  // seconds since the epoch (0 when there never was one).
  void userUsedQuota(const KxUser& user, const KxInetAddress& address, long end);
  long GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& address) const;
  // True while a session of the user or address runs here, or, with the state
  // server in use, runs according to its quota record.
  bool userInQuotaSession(const KxUser& user, const KxInetAddress& address);

 private:
  mutable KxCriticalSection m_permittedLock;
  IpSet_t m_permittedIps;
  DomainSet_t m_permittedDomains;
  unsigned m_permittedCount = 0;
  KxSafeSearch m_safeSearch;
  std::unique_ptr<KxValueClassData> m_valueClassData;
  mutable KxCriticalSection m_groupsLock;
  std::map<KxWString, std::vector<KxWString>> m_userGroups;
  std::unique_ptr<KxPolicySetData> m_data;
  std::unique_ptr<KxPolicyCache> m_cache;  // after m_data: it refers to it
  mutable KxCriticalSection m_quotaSessionsLock;
  std::map<std::pair<KxWString, std::string>, long> m_quotaSessions;
};

#endif
