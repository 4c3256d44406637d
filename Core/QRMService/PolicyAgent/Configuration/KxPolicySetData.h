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
#include "KxDirectoryPath.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPolicy.h"
#include "KxPolicyConfigurationBase.h"
#include "KxPolicyData.h"
#include "KxPolicyDefs.h"
#include "KxPolicyRecords.h"
#include "KxPrintSelf.h"
#include "KxProtocolCachingRule.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolPolicy.h"
#include "KxRWMutex.h"
#include "KxSmartProxy.h"
#include "KxStrategy.h"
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
// Lock order: m_lock before any cache critical section; the view lock is
// never held with m_lock.
class KxPolicySetData : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxInetAddress, KxWString> ipMap_t;
  typedef std::map<std::pair<KxInetAddress, KxInetAddress>, KxWString> networkMap_t;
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
  KxPolicyDefs::RuleSetRef_t GetProtocolRuleSet(const KxWString& setName) const;
  cloudAppSetRef_t GetCloudApplicationSet(const KxWString& name) const;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: under the write lock.
  void SetUseMoreRestrictiveBlockingForTests(bool on);
  // Tests: forgets the domain list the cloud-application agent accepted.
  static void ClearCaaListForTests();

  mutable KxRWMutex m_lock;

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

  // Builds every table from the records; throws on failure.
  void BuildTables(const RolePolicyDataList_t& roles, const GlobalPolicyData_t& global,
                   const KxProtocolMgtDefn& definitions, Tables& t);
  void Exchange(const GlobalPolicyData_t& global, const KxProtocolMgtDefn& definitions, Tables& t);
  void GetPolicyUserStrategies(KxPolicyDefs::cacheNameSet_t& policies, KxPolicyDefs::cacheNameSet_t& protoRuleSets);
  void UpdateSanctionedAppsSelected();
  void UpdateSanctionedAppsDomainListToCaa();
  void BuildProtocolCacheRules();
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
  networkMap_t m_networkMap;
  userMap_t m_userMap;
  groupMap_t m_groupMap;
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
