#ifndef KXPOLICYSETDATA_H
#define KXPOLICYSETDATA_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CloudAppPolicy.h"
#include "CloudApplicationSet.h"
#include "KxCriticalSection.h"
#include "KxDate.h"
#include "KxDirectoryPath.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxNetworkRangeMap.h"
#include "KxPolicy.h"
#include "KxPolicyBlockInfo.h"
#include "KxPolicyConfigurationBase.h"
#include "KxPolicyData.h"
#include "KxPolicyDefs.h"
#include "KxPolicyRecords.h"
#include "KxPrintSelf.h"
#include "KxProtocolCachingRule.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolPolicy.h"
#include "KxReadAfterFetch.h"
#include "KxStripedRWMutex.h"
#include "KxSmartProxy.h"
#include "KxStrategy.h"
#include "KxTime.h"
#include "KxUser.h"
#include "KxWStringHasher.h"

// The live policy set: the administrator's policy configuration read from
// the policy broker (assignments per role, policies and their periods,
// strategies, protocol rule sets, cloud-application sets, global settings),
// and the caches of combined policies built from it on demand.
//
// Construction loads it and registers Load for broker changes; a load reads
// the broker under the broker agent's view lock, builds new tables without
// any lock of the set, and exchanges them under the write lock of m_lock,
// so a reader holding the read lock sees the old or the new set whole. Load
// contains every std::exception: a failed load keeps the previous set.
// Diagnostics: print-self "Policy Data", inspection
// "FilteringService.Policies.PolicyData".
//
// Queries: the policy names that apply to a user and address, the combined
// web, protocol and cloud-application policies built from them (cached under
// the joined names until the next load) and the block information. Each
// query resolves the role first, then reads the set in one read section.
//
// Lock order: m_lock (level KxLockLevel::kPolicySet) before any cache
// critical section (and the group protocol build lock before its cache
// lock); a KxPolicyData's own lock inside them. The view lock is never held
// with m_lock. A query that needs the user's groups (a directory call) asks
// for them before it takes m_lock, and runs again when a load added group
// assignments meanwhile.
class KxDALTConnection;

class KxPolicySetData : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxInetAddress, KxWString> ipMap_t;
  typedef KxNetworkRangeMap::map_t networkMap_t;
  typedef std::unordered_map<KxUser, KxWString, KxDirectoryPath::KxDirectoryPathHasher> userMap_t;
  typedef std::unordered_map<KxWString, KxWString, KxWStringHasher> groupMap_t;
  typedef std::unordered_map<KxDirectoryPath, KxWString, KxDirectoryPath::KxDirectoryPathHasher> domainMap_t;
  typedef std::unordered_map<KxWString, KxPolicyData, KxWStringHasher> policyMap_t;
  typedef std::unordered_map<KxWString, strategyRef_t, KxWStringHasher> strategyMap_t;
  typedef KxSmartPointer<KxPolicy, DefaultReaper<KxPolicy> > policyRef_t;
  typedef KxSmartPointer<KxProtocolPolicy, DefaultReaper<KxProtocolPolicy> > protocolPolicyRef_t;
  typedef KxSmartPointer<CloudAppPolicy, DefaultReaper<CloudAppPolicy> > cloudAppPolicyRef_t;
  typedef std::unordered_map<KxWString, policyRef_t, KxWStringHasher> groupPolicyCacheMap_t;
  typedef std::unordered_map<KxWString, policyRef_t, KxWStringHasher> combinedPolicyCacheMap_t;
  typedef std::unordered_map<KxWString, protocolPolicyRef_t, KxWStringHasher> GroupProtocolCacheMap_t;
  typedef std::unordered_map<KxWString, protocolPolicyRef_t, KxWStringHasher> CombinedProtocolCacheMap_t;
  typedef std::unordered_map<KxWString, cloudAppSetRef_t, KxWStringHasher> cloudAppSetMap_t;
  typedef std::unordered_map<KxWString, cloudAppPolicyRef_t, KxWStringHasher> GroupCloudAppCacheMap_t;
  typedef std::unordered_map<KxWString, cloudAppPolicyRef_t, KxWStringHasher> CombinedCloudAppCacheMap_t;

  // Registers for diagnostics, loads, then registers Load for broker
  // changes (also when the first load failed).
  KxPolicySetData();
  ~KxPolicySetData() override;
  KxPolicySetData(const KxPolicySetData&) = delete;
  KxPolicySetData& operator=(const KxPolicySetData&) = delete;

  // Reloads the whole set from the broker; never throws.
  void Load();
  // True from a construction whose load failed until a load succeeds: the
  // service then has no policies at all and answers lookups without them.
  // The construction says so at error level, the first good load after it
  // at info level.
  bool NoPolicies() const { return m_noPolicies.load(std::memory_order_acquire); }
  // The broker object types whose changes reload the set.
  static void SetPolicyBrokerCallBackTypes(std::set<int>& types);

  // Dirty flags: raised by every good load, lowered by the outside caches.
  bool GetDirty() const { return m_dirty.load(); }
  void SetDirty(bool on) { m_dirty.store(on); }
  bool ProtocolCacheDirty() const { return m_protocolDirty.load(); }
  void ProtocolCacheDirty(bool on) { m_protocolDirty.store(on); }
  bool CloudAppCacheDirty() const { return m_cloudAppDirty.load(); }
  void CloudAppCacheDirty(bool on) { m_cloudAppDirty.store(on); }

  // Under the read lock.
  bool GetUseMoreRestrictiveBlocking() const;
  unsigned long GetContinueTimeout() const;
  int GetDefaultNetworkBandwidth() const;
  int GetDefaultProtocolBandwidth() const;
  bool GetSanctionedAppsForwardingEnabled() const;
  bool GetSanctionedAppsSelected() const;
  bool IsUserPolicyDefined() const;
  KxInt16 GetHTTPProtocolId() const;
  KxInt16 GetHTTPSProtocolId() const;
  KxInt16 GetFTPProtocolId() const;
  KxInt16 GetGopherProtocolId() const;
  KxWString GetProtocolName(KxInt16 protocolId) const;
  KxInt16 GetCategoryForProtocol(KxInt16 protocolId) const;
  KxWString GetProtocolCategoryName(KxInt16 protocolCatId) const;
  void GetProtocolCategoriesAll(std::vector<short>& protocolCat) const;

  // No lock: callers hold the read lock. Empty on a miss.
  strategyRef_t GetKxStrategy(const KxWString& name) const;
  // The strategy that a category set's mode alone fixes: always block before
  // never block before yes list only; null for a set of per-category rules.
  static strategyRef_t ModeStrategy(const CategorySet_t& set);
  KxPolicyDefs::RuleSetRef_t GetProtocolRuleSet(const KxWString& setName) const;
  cloudAppSetRef_t GetCloudApplicationSet(const KxWString& name) const;
  // True when the last load found at least one cloud-application set. No
  // lock: a flag the load's exchange sets.
  virtual bool HasCloudApplicationSets() const;
  // The block information of the policy that applies to user and address.

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // True when no address, range, user, group or domain is assigned a
  // policy (every request then gets its role's Default policy). Read lock.
  virtual bool IsPolicyGlobal() const;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Policy names. `names` becomes the role's policies that apply, joined
  // with "," in precedence order: the user's; then addresses and ranges,
  // groups, domains ("UserGroupIpPrecedence" off) or groups, domains,
  // addresses and ranges (on). None: "role-<id>**Default", whether or not
  // the role has such a policy. Takes the read lock itself; `connection`
  // (may be null) records the lock wait and the group lookup.
  void GetPolicyNames(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID roleId, KxWString& names,
                      KxDALTConnection* connection);
  // Appends the names joined by "," to `commaStr` (not emptied first).
  void BuildCommaString(const std::vector<KxWString>& vecStr, KxWString& commaStr) const;

  // Single-target lookups. The caller holds the read lock for as long as it
  // uses the pointers (they point into the policy map). Only policies of
  // `roleId` present in the policy map count.
  // The user's own policy, or null (also for an empty path).
  KxPolicyData* GetPolicyData(const KxUser& user, KX_ROLE_ID roleId);
  // The address's own policy first, then every range holding it, in range
  // order (start, then end).
  std::vector<KxPolicyData*> GetPolicyData(const KxInetAddress& ipAddr, KX_ROLE_ID roleId);
  // The policies of `groups` (the user's, in the policy agent's order).
  std::vector<KxPolicyData*> GetGroupPolicyData(const std::vector<KxWString>& groups, KX_ROLE_ID roleId);
  // The policies of the user's domain and each enclosing one, most
  // specific first.
  std::vector<KxPolicyData*> GetDomainPolicyData(const KxUser& user, KX_ROLE_ID roleId);

  // Replace a policy or an assignment. No lock: only while no lookup can
  // run (under the write lock, or before the set is shared).
  void AddPolicy(const KxPolicyData& policy);
  // False (nothing changes) for a policy not in the policy map; equal ends
  // assign the address, others the range.
  bool AssignNetwork(const KxInetAddress& begin_ip, const KxInetAddress& end_ip, const KxWString& policy);

  // Combined policies of a user and address, never empty: every slot from
  // the first source (in the order of GetPolicyNames) that defines it, then
  // the role's Default policy, then its Default set. Cached under the joined
  // names until the next load; a repeated question returns the same object.
  // `connection` may be null; `traceRequestEnabled` asks for the cache-hit
  // message (written when the lookup logger's debug level is on).
  policyRef_t CreatePolicy(const KxUser& user, const KxInetAddress& addr, KxDALTConnection* connection,
                           bool traceRequestEnabled);
  virtual protocolPolicyRef_t CreateProtocolPolicy(const KxUser& user, const KxInetAddress& addr,
                                                   KxDALTConnection* connection, bool traceRequestEnabled);
  virtual cloudAppPolicyRef_t CreateCloudAppPolicy(const KxUser& user, const KxInetAddress& addr,
                                                   KxDALTConnection* connection, bool traceRequestEnabled);

  // The filling steps of the builders: the still-empty slots of `policy`
  // from one kind of source. The caller holds the read lock.
  void AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxPolicy* policy);
  void AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId, KxPolicy* policy);
  // `groups`: the user's (see GetGroupPolicyData).
  void AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId, KxPolicy* policy);
  void AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxPolicy* policy);
  void AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxProtocolPolicy* protocolPolicy);
  void AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId, KxProtocolPolicy* protocolPolicy);
  void AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                           KxProtocolPolicy* protocolPolicy);
  void AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, KxProtocolPolicy* protocolPolicy);
  void AddUserPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, CloudAppPolicy* cloudAppPolicy);
  void AddIpNetworkPolicyTimes(const KxInetAddress& addr, KX_ROLE_ID roleId, CloudAppPolicy* cloudAppPolicy);
  void AddGroupPolicyTimes(const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                           CloudAppPolicy* cloudAppPolicy);
  void AddDomainPolicyTimes(const KxUser& user, KX_ROLE_ID roleId, CloudAppPolicy* cloudAppPolicy);

  // Block information: which policy applies to the user and address now
  // (one clock reading), through the first kind of target that has one
  // defined in the current quarter hour, else the role's Default policy when
  // defined now; otherwise `info` is left as it was.
  virtual void GetPolicyBlockInfo(const KxUser& user, const KxInetAddress& sourceAddress, KxPolicyBlockInfo& info);
  // One kind of target each, at `d` and `t`; true when `info` was set. The
  // caller holds the read lock. The cloud-application twins test the
  // cloud-application policies instead of the web policies.
  bool GetPolicyBlockInfoUserName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                  KxPolicyBlockInfo& info);
  bool GetPolicyBlockInfoIpName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                KxPolicyBlockInfo& info);
  bool GetPolicyBlockInfoNetworkName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                     const KxTime& t, KxPolicyBlockInfo& info);
  bool GetPolicyBlockInfoGroupName(const std::vector<KxWString>& groups, KX_ROLE_ID roleId, const KxDate& d,
                                   const KxTime& t, KxPolicyBlockInfo& info);
  bool GetPolicyBlockInfoDomainName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                    KxPolicyBlockInfo& info);
  bool GetCloudAppBlockInfoUserName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                    KxPolicyBlockInfo& info);
  bool GetCloudAppBlockInfoIpName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                  KxPolicyBlockInfo& info);
  bool GetCloudAppBlockInfoNetworkName(const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                                       const KxTime& t, KxPolicyBlockInfo& info);
  bool GetCloudAppBlockInfoGroupName(const std::vector<KxWString>& groups, KX_ROLE_ID roleId, const KxDate& d,
                                     const KxTime& t, KxPolicyBlockInfo& info);
  bool GetCloudAppBlockInfoDomainName(const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                                      KxPolicyBlockInfo& info);

  // Tests: the entry counts of the six combined and group caches.
  struct CacheSizes {
    std::size_t combinedPolicy, groupPolicy, combinedProtocol, groupProtocol, combinedCloudApp, groupCloudApp;
  };
  CacheSizes GetCacheSizesForTests();
  // Benchmarks: empties the six caches as a load does (write lock).
  void ClearCachesForTests();

  // Tests: under the write lock.
  void SetUseMoreRestrictiveBlockingForTests(bool on);
  // Tests: forgets the domain list the cloud-application agent accepted.
  static void ClearCaaListForTests();

 protected:
  // Test doubles: an empty set that loads nothing and registers for no
  // broker change.
  struct NoLoad {};
  explicit KxPolicySetData(NoLoad);
  // Tests: under the write lock.
  void SetDefaultBandwidthsForTests(std::int32_t network, std::int32_t protocol);
  void SetUserPolicyDefinedForTests(bool on);
  void SetSessionSettingsForTests(std::uint64_t continueTimeout, bool sanctionedForwarding, bool sanctionedSelected);
  void SetProtocolIdsForTests(KxInt16 https, KxInt16 ftp, KxInt16 gopher);
  void SetHttpProtocolForTests(KxInt16 http, const KxWString& name);
  void SetProtocolNameForTests(KxInt16 id, const KxWString& name);

 public:

  mutable KxStripedRWMutex m_lock{KxLockLevel::kPolicySet, "KxPolicySetData::m_lock"};

 private:
  // Registrations undone by destruction, also when construction throws.
  struct PrintSelfRegistration {
    explicit PrintSelfRegistration(KxPrintSelf* self);
    ~PrintSelfRegistration();
    KxPrintSelf* m_self;
  };
  struct InspectableRegistration {
    explicit InspectableRegistration(kstr::diag::KxInspectable* self);
    ~InspectableRegistration();
    kstr::diag::KxInspectable* m_self;
  };
  struct BrokerRegistration {
    explicit BrokerRegistration(KxPolicySetData* self) : m_self(self) {}
    void Register();
    ~BrokerRegistration();
    KxPolicySetData* m_self;
    bool m_registered = false;
  };
  struct Tables;
  template <class Object>
  struct Kind;
  typedef std::vector<KxPolicyData*> policyDataList_t;

  // The user's groups when the set assigns policies to groups (the
  // directory may be asked: call with no lock held); null when it assigns
  // none or the user has no path.
  const std::vector<KxWString>* FetchGroups(const KxUser& user, std::vector<KxWString>& groups,
                                            KxDALTConnection* connection) const;
  // Records on `connection` (may be null) that the query waits for m_lock.
  static void NoteLockWait(KxDALTConnection* connection);
  // Under the read lock: true when a load added group assignments after
  // FetchGroups found none (the query runs again).
  bool GroupsMissing(const KxUser& user, const std::vector<KxWString>* groups) const {
    return !groups && !user.getPath().empty() && !m_groupMap.empty();
  }
  // Runs `query` (given FetchGroups' answer) under the read lock; the
  // groups are fetched before the lock, and again when a load added group
  // assignments meanwhile. Returns what `query` returns.
  template <class Query>
  auto WithGroups(const KxUser& user, KxDALTConnection* connection, Query query) {
    std::vector<KxWString> groups;
    return KxReadAfterFetch(
        m_lock,
        [&] {
          const std::vector<KxWString>* fetched = FetchGroups(user, groups, connection);
          NoteLockWait(connection);
          return fetched;
        },
        [&](const std::vector<KxWString>* fetched) { return GroupsMissing(user, fetched); }, query);
  }
  // GetPolicyNames for a caller that holds the read lock; `groups` from
  // FetchGroups.
  void GetPolicyNamesLocked(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID roleId, KxWString& names,
                            const std::vector<KxWString>* groups);
  // The policy of that name when it belongs to `roleId`, else null.
  KxPolicyData* RolePolicy(const KxWString& name, KX_ROLE_ID roleId);
  template <class Object>
  KxSmartPointer<Object, DefaultReaper<Object> > CreateCombined(const Kind<Object>& kind, const KxUser& user,
                                                                const KxInetAddress& addr,
                                                                KxDALTConnection* connection, bool trace);
  template <class Object>
  KxSmartPointer<Object, DefaultReaper<Object> > CreateCombinedLocked(const Kind<Object>& kind, const KxUser& user,
                                                                      const KxInetAddress& addr, KX_ROLE_ID roleId,
                                                                      const std::vector<KxWString>* groups,
                                                                      bool trace);
  template <class Object>
  void AddTimes(const Kind<Object>& kind, const policyDataList_t& sources, Object& policy);
  template <class Object>
  void AddGroupTimes(const Kind<Object>& kind, const std::vector<KxWString>& groups, KX_ROLE_ID roleId,
                     Object& policy);
  Kind<KxPolicy> WebKind();
  Kind<KxProtocolPolicy> ProtocolKind();
  Kind<CloudAppPolicy> CloudAppKind();
  template <class Object, class Build>
  bool BlockInfoUser(Build build, const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                     KxPolicyBlockInfo& info);
  template <class Object, class Build>
  bool BlockInfoIp(Build build, const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                   KxPolicyBlockInfo& info);
  template <class Object, class Build>
  bool BlockInfoNetwork(Build build, const KxInetAddress& addr, KX_ROLE_ID roleId, const KxDate& d,
                        const KxTime& t, KxPolicyBlockInfo& info);
  template <class Object, class Build>
  bool BlockInfoGroup(Build build, const std::vector<KxWString>& groups, KX_ROLE_ID roleId, const KxDate& d,
                      const KxTime& t, KxPolicyBlockInfo& info);
  template <class Object, class Build>
  bool BlockInfoDomain(Build build, const KxUser& user, KX_ROLE_ID roleId, const KxDate& d, const KxTime& t,
                       KxPolicyBlockInfo& info);

  // Builds every table from the records; throws on failure.
  void BuildTables(const RolePolicyDataList_t& roles, const GlobalPolicyData_t& global,
                   const KxProtocolMgtDefn& definitions, Tables& t);
  // Tells the peers (cloud-application agent, policy service) with no lock
  // held, then swaps `t` and the settings in under the write lock; the old
  // tables are left in `t`.
  void Exchange(const GlobalPolicyData_t& global, const KxProtocolMgtDefn& definitions, Tables& t);
  // Empties the six combined and group caches; the caller holds the write lock.
  void ClearCaches();
  // Adds to `protoRuleSets` the protocol sets that the periods of the named
  // policies of `policyMap` use.
  static void GetPolicyUserStrategies(const policyMap_t& policyMap, KxPolicyDefs::cacheNameSet_t& policies,
                                      KxPolicyDefs::cacheNameSet_t& protoRuleSets);
  void UpdateSanctionedAppsSelected();
  // Load thread only, with no lock held: sends the cloud-application agent
  // `domainList` when forwarding is on and it differs from the last one the
  // agent accepted.
  void UpdateSanctionedAppsDomainListToCaa(bool forwardingEnabled, const SanctionedAppDomainList_t& domainList);
  // Load thread only, with no lock held: publishes the caching rule of every
  // protocol of `definitions` to the policy service.
  void BuildProtocolCacheRules(const KxProtocolMgtDefn& definitions);
  void LoadCloudApplicationSet(const RolePolicyData_t& policyData, cloudAppSetMap_t& cloudAppMap);
  void SendEvent(unsigned messageId, int line) const;

  KxSmartProxy<KxPolicyConfigurationBase> m_policyProxy;
  std::atomic<bool> m_dirty{false};
  std::atomic<bool> m_protocolDirty{false};
  std::atomic<bool> m_cloudAppDirty{false};
  bool m_useMoreRestrictiveBlocking = false;
  bool m_userPolicyDefined = false;
  std::uint64_t m_continueTimeout = 60;
  bool m_sanctionedAppsForwardingEnabled = false;
  SanctionedAppList_t m_sanctionedApps;
  bool m_sanctionedAppsSelected = false;
  SanctionedAppDomainList_t m_sanctionedAppsDomainList;
  KxProtocolMgtDefn m_protocolMgtDef;
  ipMap_t m_ipMap;
  KxNetworkRangeMap m_networkMap;
  userMap_t m_userMap;
  groupMap_t m_groupMap;
  // !m_groupMap.empty(), stored with it: whether a query fetches groups.
  std::atomic<bool> m_hasGroups{false};
  domainMap_t m_domainMap;
  policyMap_t m_policyMap;
  std::int32_t m_defaultNetworkBandwidth = 0;
  std::int32_t m_defaultProtocolBandwidth = 0;
  strategyMap_t m_strategyMap;
  groupPolicyCacheMap_t m_groupPolicyCacheMap;
  KxCriticalSection m_groupPolicyCacheLock;
  combinedPolicyCacheMap_t m_combinedPolicyCacheMap;
  KxCriticalSection m_combinedPolicyCacheLock;
  GroupProtocolCacheMap_t m_groupProtocolCacheMap;
  KxCriticalSection m_groupProtocolCacheLock;
  KxPolicyDefs::ProtocolMgtSetDefn_t m_protoMgtSetDefnMap;
  KxProtocolCachingRule m_protocolCacheRules;
  CombinedProtocolCacheMap_t m_combinedProtocolCacheMap;
  KxCriticalSection m_combinedProtocolCacheLock;
  KxCriticalSection m_buildingGroupProtocolCacheLock;
  cloudAppSetMap_t m_cloudAppSetMap;
  // !m_cloudAppSetMap.empty(), stored with it; read on every lookup.
  std::atomic<bool> m_hasCloudAppSets{false};
  std::atomic<bool> m_loaded{false};      // a load gave the set
  std::atomic<bool> m_noPolicies{false};  // see NoPolicies
  GroupCloudAppCacheMap_t m_groupCloudAppCacheMap;
  KxCriticalSection m_groupCloudAppCacheLock;
  CombinedCloudAppCacheMap_t m_combinedCloudAppCacheMap;
  KxCriticalSection m_combinedCloudAppCacheLock;
  kstr::diag::KxLogger m_loadLogger;
  kstr::diag::KxLogger m_lookupLogger;
  // Last: undone first by destruction.
  PrintSelfRegistration m_printSelfRegistration;
  InspectableRegistration m_inspectableRegistration;
  BrokerRegistration m_brokerRegistration;
};

#endif
