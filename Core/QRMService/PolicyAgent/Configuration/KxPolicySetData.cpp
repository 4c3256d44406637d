/*
 * Loads the administrator's policies from the policy broker and answers lookups from them. Load
 * reads the broker into plain records, BuildTables turns these into a private set of tables, and
 * Exchange tells the peers and then swaps the tables in under the write lock. A failure before the
 * swap leaves the previous policies in force. The constructor runs the first load itself and then
 * registers Load for broker updates. Loads must not overlap, because the remembered domain list,
 * the cache rules and the service proxy are used without a lock; getters take the read lock.
 */
#include "KxPolicySetData.h"

#include <exception>
#include <memory>
#include <mutex>

#include "CASBAgent.h"
#include "KxAlwaysBlock.h"
#include "KxApplication.h"
#include "KxBrokerAgent.h"
#include "KxCategorySet.h"
#include "KxDiagManager.h"
#include "KxFileTypes.h"
#include "KxGroup.h"
#include "KxNeverBlock.h"
#include "KxPolicyLoader.h"
#include "KxProtocolRuleSet.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxRoleAgent.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxUTF8String.h"
#include "KxYesList.h"
#include "Mutex.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

// The registering and unregistering calls must pass the same name, so both take it from here.
const char* const kPolicySetDataDisplayName = "Policy Data";
const char* const kPolicySetDataInspectName = "FilteringService.Policies.PolicyData";
const unsigned kComponent = 0x014E8000;
const unsigned kEventBrokerFailure = 0x214E0005;
const unsigned kEventCacheRulesRejected = 0x214E0006;

// The domain list the cloud-application agent last accepted. Loads run one
// at a time (the broker notifier), which keeps it consistent.
std::vector<KxWString>& CaaList() {
  // Shared by the whole process, not held per policy set, so it outlives any one instance. Tests
  // empty it with ClearCaaListForTests.
  static std::vector<KxWString> list;
  return list;
}

}  // namespace

// The tables one load builds aside.
struct KxPolicySetData::Tables {
  // Exchange swaps each of these maps with its live counterpart, so after the swap this object
  // holds the old tables and its destruction frees them.
  ipMap_t ipMap;
  networkMap_t networkMap;
  userMap_t userMap;
  groupMap_t groupMap;
  domainMap_t domainMap;
  policyMap_t policyMap;
  strategyMap_t strategyMap;
  cloudAppSetMap_t cloudAppSetMap;
  KxPolicyDefs::ProtocolMgtSetDefn_t protoMgtSetDefnMap;
  // These two name sets are working data for the protocol cache rules and are not swapped into the
  // live set.
  KxPolicyDefs::cacheNameSet_t policiesInUse;
  KxPolicyDefs::cacheNameSet_t protocolSetsInUse;
};

// Ties the registration to the lifetime of this member: the constructor registers the owner and
// the destructor removes the same pointer under the same name. The inspectable registration below
// works alike.
KxPolicySetData::PrintSelfRegistration::PrintSelfRegistration(KxPrintSelf* self) : m_self(self) {
  KxRegistrationFactory::getRegistrationManager(0)->Register(kPolicySetDataDisplayName, self);
}

KxPolicySetData::PrintSelfRegistration::~PrintSelfRegistration() {
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kPolicySetDataDisplayName, m_self);
}

KxPolicySetData::InspectableRegistration::InspectableRegistration(kstr::diag::KxInspectable* self) : m_self(self) {
  kstr::diag::KxDiagManager::AddInspectable(kPolicySetDataInspectName, self);
}

KxPolicySetData::InspectableRegistration::~InspectableRegistration() {
  kstr::diag::KxDiagManager::RemoveInspectable(kPolicySetDataInspectName, m_self);
}

// With no broker agent nothing is registered and m_registered stays false, which makes the
// destructor skip the deregistration.
void KxPolicySetData::BrokerRegistration::Register() {
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    std::set<int> types;
    SetPolicyBrokerCallBackTypes(types);
    agent->RegisterForUpdate(m_self, &KxPolicySetData::Load, types, KxUpdateOrder::PolicyData);
    m_registered = true;
  }
}

KxPolicySetData::BrokerRegistration::~BrokerRegistration() {
  if (!m_registered) return;
  // The broker agent may be gone already; itself() would throw then.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    std::set<int> types;
    // Filled by the same function as at registration, so the types removed are exactly the types
    // registered.
    SetPolicyBrokerCallBackTypes(types);
    agent->DeregisterForUpdate(m_self, &KxPolicySetData::Load, types);
  }
}

// Delegates first, so the loggers and registrations exist before Load uses them. Load swallows its
// exceptions and reports success only through m_loaded, which is why the flag is tested here.
// Broker updates are registered last, so no update can start a second load while this one runs,
// and a later load finds m_noPolicies already set and can clear it.
KxPolicySetData::KxPolicySetData() : KxPolicySetData(NoLoad{}) {
  Load();
  if (!m_loaded.load()) {
    m_noPolicies.store(true, std::memory_order_release);
    DIAG_LOG(m_loadLogger, LV_ERROR,
             "The filtering service has no policies: they could not be loaded from the policy broker (the error "
             "before says why). Until a load succeeds, lookups are answered without the administrator's policies "
             "(most are permitted) and the server status reports 2 (no policies)");
  }
  m_brokerRegistration.Register();
}

// Sets up the object without touching the broker; the tables stay empty until Load or a test
// setter fills something in.
KxPolicySetData::KxPolicySetData(NoLoad)
    : m_policyProxy(NONE),
      m_loadLogger("FilteringService.Policies.Load"),
      m_lookupLogger("FilteringService.Policies.Lookup"),
      m_printSelfRegistration(this),
      m_inspectableRegistration(this),
      m_brokerRegistration(this) {}

// The values hold only until the next successful load, whose Exchange overwrites them from the
// broker's settings.
void KxPolicySetData::SetDefaultBandwidthsForTests(std::int32_t network, std::int32_t protocol) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_defaultNetworkBandwidth = network;
  m_defaultProtocolBandwidth = protocol;
}

void KxPolicySetData::SetSessionSettingsForTests(std::uint64_t continueTimeout, bool sanctionedForwarding,
                                                 bool sanctionedSelected) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_continueTimeout = continueTimeout;
  m_sanctionedAppsForwardingEnabled = sanctionedForwarding;
  m_sanctionedAppsSelected = sanctionedSelected;
}

// Changes the live protocol definitions in place; the next successful load replaces that whole
// object.
void KxPolicySetData::SetProtocolIdsForTests(KxInt16 https, KxInt16 ftp, KxInt16 gopher) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_protocolMgtDef.SetProtocolIdsForTests(https, ftp, gopher);
}

void KxPolicySetData::SetHttpProtocolForTests(KxInt16 http, const KxWString& name) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_protocolMgtDef.SetHttpProtocolForTests(http);
  m_protocolMgtDef.SetProtocolNameForTests(http, name);
}

void KxPolicySetData::SetProtocolNameForTests(KxInt16 id, const KxWString& name) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_protocolMgtDef.SetProtocolNameForTests(id, name);
}

// Reads an atomic without m_lock, so a caller can cheaply learn that there are no
// cloud-application sets. The acquire pairs with the release store in Exchange.
bool KxPolicySetData::HasCloudApplicationSets() const { return m_hasCloudAppSets.load(std::memory_order_acquire); }

void KxPolicySetData::SetUserPolicyDefinedForTests(bool on) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_userPolicyDefined = on;
}

KxPolicySetData::~KxPolicySetData() = default;

// Adds to the caller's set without clearing it. Both registration and deregistration use it, so a
// broker type added here takes effect in both.
void KxPolicySetData::SetPolicyBrokerCallBackTypes(std::set<int>& types) {
  static const int kTypes[] = {78, 58, 73, 54, 59, 56, 63, 74, 67, 66, 53, 55, 65,
                               57, 60, 62, 52, 68, 96, 95, 92, 93, 94, 99, 98};
  types.insert(std::begin(kTypes), std::end(kTypes));
}

// Does nothing when no application object exists, so this class can also run outside the full
// service.
void KxPolicySetData::SendEvent(unsigned messageId, int line) const {
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(messageId, kComponent, "KxPolicySetData.cpp", line, -1) << std::ends;
  }
}

// Every way out before Exchange leaves the live tables as they were, and no exception reaches the
// caller. Callers learn the outcome only from m_loaded, which turns true at the first success and
// is not reset by a later failure.
void KxPolicySetData::Load() {
  try {
    KxRoleAgent* roleAgent = KxRoleAgent::itself();
    if (!roleAgent) {
      DIAG_LOG(m_loadLogger, LV_WARN, "No role agent (shutting down?): policy load skipped, previous policies kept");
      return;
    }
    // Must come before BuildTables, which compares each record's role with the agent's answer; a
    // stale cache would make it drop or keep the wrong records.
    roleAgent->reloadRoleDataCache();

    RolePolicyDataList_t roles;
    GlobalPolicyData_t global;
    std::unique_ptr<KxProtocolMgtDefn> definitions(new KxProtocolMgtDefn);
    try {
      KxBrokerAgent& broker = KxBrokerAgent::itself();
      // Held while everything is read from the view, so the records, file types and protocol
      // definitions come from one view. It ends with the inner try block, before the tables are
      // built and the peers are called, and also before the handler below runs.
      kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
      kstr::PolicyBroker::IViewPtr view = broker.GetView();
      if (!view) {
        DIAG_LOG(m_loadLogger, LV_WARN, "No broker view (a new workspace is awaited): previous policies kept");
        return;
      }
      kstr::PolicyBroker::IViewConstPtr constView(view.get(), true);
      {
        KxPolicyLoader loader(constView);
        loader.Load(roles, global);
      }
      DIAG_LOG(m_loadLogger, LV_DEBUG, "Loading Policies ...");
      // BuildTables later translates the broker's file-type numbers through this shared instance,
      // so it must be loaded by then.
      KxFileTypes::Instance().Load(constView);
      definitions->Load(constView);
      // Reached only when the policies, file types and protocol definitions have all been read
      // without an exception.
      broker.Loaded("a policy load");
    } catch (const std::exception& e) {
      // The broker's outage is told through its agent's record.
      const bool outage = KxBrokerAgent::IsOutage(e);
      DIAG_LOG(m_loadLogger, outage ? LV_DEBUG : LV_ERROR, "Policy load: policy broker error " << e.what());
      if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) agent->HandleException(e);
      // An outage is logged at debug level and raises no event here; any other broker error is
      // logged as an error and does raise one.
      if (!outage) SendEvent(kEventBrokerFailure, __LINE__);
      return;
    }

    // The broker is no longer needed from here on. If building throws, the half-filled tables are
    // discarded and the outer handlers log that the previous policies stay.
    Tables tables;
    BuildTables(roles, global, *definitions, tables);
    Exchange(global, *definitions, tables);
    m_loaded.store(true);
    // exchange returns the old value, so the recovery message appears once, at the first success
    // after the constructor reported a failed load, and not at each later reload.
    if (m_noPolicies.exchange(false)) {
      DIAG_LOG(m_loadLogger, kstr::diag::LV_INFO, "The filtering service has loaded its policies: the server status reports 0 again");
    }
    // The old tables (now in `tables`) go here, outside the write lock.
  } catch (const std::exception& e) {
    DIAG_LOG(m_loadLogger, LV_ERROR, "Policy load failed, previous policies kept: " << e.what());
  } catch (...) {
    DIAG_LOG(m_loadLogger, LV_ERROR, "Policy load failed, previous policies kept: unknown exception");
  }
}

// Returns a null reference when no mode flag is set, which tells BuildTables to build a real
// category set. If several flags are set the first test wins: with both alwaysBlock and
// neverBlock, the set blocks.
strategyRef_t KxPolicySetData::ModeStrategy(const CategorySet_t& set) {
  if (set.alwaysBlock) return strategyRef_t(new KxAlwaysBlock(set.name));
  if (set.neverBlock) return strategyRef_t(new KxNeverBlock(set.name));
  if (set.yesListOnly) return strategyRef_t(new KxYesList(set.name));
  return strategyRef_t();
}

void KxPolicySetData::BuildTables(const RolePolicyDataList_t& roles, const GlobalPolicyData_t& global,
                                  const KxProtocolMgtDefn& definitions, Tables& t) {
  KxRoleAgent* roleAgent = KxRoleAgent::itself();
  // Throws instead of returning, so that Load gives up; a plain return would let Exchange replace
  // the live policies with empty tables.
  if (!roleAgent) throw std::runtime_error("the role agent is gone");
  for (const RolePolicyData_t& role : roles) {
    for (const UserPolicy_t& u : role.userPolicies) {
      KxUser user(u.user);
      // A record counts only if the role agent places the user in the same role. If the record
      // says role 2 and the agent says 3, the record is ignored and its policy is not marked as in
      // use on its account.
      if (roleAgent->GetUserRole(user) == u.roleId) {
        t.userMap.emplace(user, u.policy);
        t.policiesInUse.insert(u.policy);
        DIAG_LOG(m_loadLogger, LV_DEBUG, "User policy: " << u.user << " -> " << u.policy);
      } else {
        DIAG_LOG(m_loadLogger, LV_WARN, "IGNORING user policy: " << u.user << " -> " << u.policy);
      }
    }
    for (const GroupPolicy_t& g : role.groupPolicies) {
      KxGroup group(g.group);
      if (roleAgent->GetGroupRole(group) == g.roleId) {
        // The key is the group's getLowerPath() value, not the text of the record, so a lookup has
        // to use the same form.
        t.groupMap.emplace(group.getLowerPath(), g.policy);
        t.policiesInUse.insert(g.policy);
        DIAG_LOG(m_loadLogger, LV_DEBUG, "Group policy: " << g.group << " -> " << g.policy);
      } else {
        DIAG_LOG(m_loadLogger, LV_WARN, "IGNORING group policy: " << g.group << " -> " << g.policy);
      }
    }
    for (const DomainPolicy_t& d : role.domainPolicies) {
      KxDirectoryPath path(d.domain);
      if (roleAgent->GetDomainRole(path) == d.roleId) {
        t.domainMap.emplace(path, d.policy);
        t.policiesInUse.insert(d.policy);
        DIAG_LOG(m_loadLogger, LV_DEBUG, "Domain policy: " << d.domain << " -> " << d.policy);
      } else {
        DIAG_LOG(m_loadLogger, LV_WARN, "IGNORING domain policy: " << d.domain << " -> " << d.policy);
      }
    }
    for (const IpPolicy_t& ip : role.ipPolicies) {
      t.policiesInUse.insert(ip.policy);
      // Single addresses get their own table and only true ranges go to the network table. Unlike
      // the records above, address records are entered without asking the role agent.
      if (ip.lowAddress == ip.highAddress) {
        t.ipMap.emplace(ip.lowAddress, ip.policy);
        DIAG_LOG(m_loadLogger, LV_DEBUG, "IP policy: " << ip.lowAddress << " -> " << ip.policy);
      } else {
        t.networkMap.emplace(std::make_pair(ip.lowAddress, ip.highAddress), ip.policy);
        DIAG_LOG(m_loadLogger, LV_DEBUG,
                 "Network policy: " << ip.lowAddress << "-" << ip.highAddress << " -> " << ip.policy);
      }
    }
    for (const Policy_t& p : role.policies) {
      KxPolicyData data(role.roleId);
      data.Load(p);
      t.policyMap.emplace(data.GetName(), data);
    }
    for (const CategorySet_t& set : role.categorySets) {
      // The first set of a given name wins. The test comes before the build, so a duplicate costs
      // no work.
      if (t.strategyMap.count(set.name)) continue;
      strategyRef_t strategy = ModeStrategy(set);
      if (!strategy) {
        // Held by a unique_ptr while it is filled, so an exception halfway frees it; release()
        // then hands it to the table's reference.
        std::unique_ptr<KxCategorySet> categories(new KxCategorySet(set.name));
        for (const CategoryBlocking_t& c : set.categories) {
          KxFileSet_t files;
          for (std::int16_t number : c.fileTypes) {
            const int id = KxFileTypes::Instance().GetFileTypeId(number);
            // A negative index means the broker's number has no known file type, so it is left out
            // without a message.
            if (id < 0) continue;
            // The valid indexes are 0 to 31. Index 31 is stored, while 32 would make files.set
            // throw and end the whole load.
            if (id >= static_cast<int>(files.size())) {
              // A block response holds 32 file types; the rest cannot be stored.
              DIAG_LOG(m_loadLogger, LV_WARN,
                       "Skipping file type " << number << " (index " << id << ") of category " << c.categoryNumber
                                             << " in " << set.name << ": only 32 file types fit");
              continue;
            }
            files.set(static_cast<std::size_t>(id));
          }
          // At most one of the two limits is filled, chosen by the bandwidth mode. In network mode
          // with the default on and a global default of 300, network becomes 300 & 0xFF = 44 and
          // protocol stays 0. In any other mode both stay 0.
          KxByte network = 0;
          KxByte protocol = 0;
          const BlockingInfo_t& b = c.blockingInfo;
          if (b.bandwidthBlocking == KxPolicyDefs::NETWORK) {
            network = b.useDefaultBandwidth ? static_cast<KxByte>(global.defaultNetworkBandwidth & 0xFF)
                                            : b.bandwidthBlockingValue;
          } else if (b.bandwidthBlocking == KxPolicyDefs::PROTOCOL) {
            protocol = b.useDefaultBandwidth ? static_cast<KxByte>(global.defaultProtocolBandwidth & 0xFF)
                                             : b.bandwidthBlockingValue;
          }
          categories->SetBlockResponse(
              c.categoryNumber,
              KxBlockResponse(static_cast<KxPolicyDefs::KxBlockingMode>(b.blocking),
                              static_cast<KxPolicyDefs::KxBandwidthMode>(b.bandwidthBlocking), network, protocol,
                              c.blockKeywords, files));
        }
        strategy = strategyRef_t(categories.release());
      }
      t.strategyMap.emplace(set.name, strategy);
    }
    for (const YesList_t& list : role.yesLists) {
      // A period names a category set or a yes list in the same field, so both kinds share this
      // table. Category sets of the role are already in, and a yes list of the same name is
      // skipped.
      if (t.strategyMap.count(list.name)) continue;
      std::unique_ptr<KxYesList> yes(new KxYesList(list.name));
      for (const KxWString& url : list.urls) yes->AddUrl(url);
      for (const KxWString& re : list.regexs) yes->AddUrlRegEx(re);
      t.strategyMap.emplace(list.name, strategyRef_t(yes.release()));
    }
    for (const ProtocolSet_t& set : role.protocolSets) {
      if (t.protoMgtSetDefnMap.count(set.name)) continue;
      std::unique_ptr<KxProtocolRuleSet> rules(new KxProtocolRuleSet(definitions));
      rules->Load(set);
      // Copied out before the insertion: arguments may be evaluated in any order, so
      // rules.release() could run first and leave rules null.
      const KxWString name = rules->GetProtocolRuleSetName();
      t.protoMgtSetDefnMap.emplace(name, KxPolicyDefs::RuleSetRef_t(rules.release()));
    }
    LoadCloudApplicationSet(role, t.cloudAppSetMap);
    // The role's Default policy counts as in use even when no record assigns it, so that its
    // protocol sets also enter the cache rules. For role 5 the name is built from the prefix of
    // role 5 and the word Default.
    KxWString defaultPolicy;
    KxPolicyLoader::AddRolePrefix("Default", KxPolicyLoader::CreateRolePrefix(role.roleId), defaultPolicy);
    t.policiesInUse.insert(defaultPolicy);
  }
}

void KxPolicySetData::LoadCloudApplicationSet(const RolePolicyData_t& policyData, cloudAppSetMap_t& cloudAppMap) {
  const std::size_t kMapSize = sizeof(KxPolicyLoader::s_cloudAppBlockingMap) /
                               sizeof(KxPolicyLoader::s_cloudAppBlockingMap[0]);
  for (const CloudApplicationSet_t& record : policyData.cloudApplicationSets) {
    std::unique_ptr<CloudApplicationSet> set(new CloudApplicationSet(record.name, false));
    DIAG_LOG(m_loadLogger, LV_DEBUG, "Loading Cloud App filter: " << record.name << " ...");
    // One response serves all entries of the set. Only its blocking mode changes from entry to
    // entry; it carries no bandwidth limit, keyword blocking or file types.
    KxBlockResponse response(KxPolicyDefs::PERMIT, KxPolicyDefs::NONE, 0, 0, false, KxFileSet_t());
    // The loader drops untranslatable actions; never index past the table.
    auto mode = [&](const CloudApplicationBlockingInfo_t& d) {
      // The action is used directly as the table index. For one past the end the lambda returns
      // false and the entry gets no response at all, instead of the one left over from the entry
      // before.
      if (d.GetDisposition() >= kMapSize) return false;
      response.SetBlockingMode(KxPolicyLoader::s_cloudAppBlockingMap[d.GetDisposition()]);
      return true;
    };
    for (const CloudApplicationAppBlocking_t& a : record.apps) {
      if (mode(a.disposition)) set->SetAppBlockResponse(a.id, response);
    }
    for (const CloudApplicationTypeBlocking_t& a : record.appTypes) {
      if (mode(a.disposition)) set->SetTypeBlockResponse(a.name, response);
    }
    for (const CloudApplicationRiskLevelBlocking_t& a : record.riskLevels) {
      if (mode(a.disposition)) set->SetRiskLevelBlockResponse(a.level, response);
    }
    // The first set of a name stays; a duplicate is freed by its unique_ptr at the end of the
    // pass.
    if (!cloudAppMap.count(record.name)) cloudAppMap.emplace(record.name, cloudAppSetRef_t(set.release()));
  }
}

// Works in two stages: peers and cache rules first, without the lock, then all live members in one
// hold of the write lock. A reader holding m_lock therefore sees either the old policies or the
// new ones, not a mixture.
void KxPolicySetData::Exchange(const GlobalPolicyData_t& global, const KxProtocolMgtDefn& definitions, Tables& t) {
  // The peers are told before the write lock is taken, in the order the
  // swap used to tell them, so no lookup waits on the cloud-application
  // agent or the policy service (nor on their retries): lookups see the old
  // set until the swap. What only loads touch (the agent's last list, the
  // caching rules, the service proxy) needs no lock: loads run one at a time.
  UpdateSanctionedAppsDomainListToCaa(global.sanctionedAppsForwardingEnabled, global.sanctionedAppsDomainList);
  // These three steps depend on each other: the first collects the protocol sets in use, the
  // second builds the rules from them, the third publishes those rules. They must precede the
  // swaps, after which t holds the old tables.
  GetPolicyUserStrategies(t.policyMap, t.policiesInUse, t.protocolSetsInUse);
  m_protocolCacheRules.BuildRule(t.protocolSetsInUse, t.protoMgtSetDefnMap);
  BuildProtocolCacheRules(definitions);

  // The old port and host lookup goes after the lock is released: its
  // destructor leaves the diagnostics registry, whose inspections take m_lock.
  KxPortHostLkupRef_t oldLookup;
  KxSemWriteLock<KxStripedRWMutex> write(m_lock);
  m_dirty.store(true);
  m_protocolDirty.store(true);
  m_cloudAppDirty.store(true);
  m_defaultNetworkBandwidth = global.defaultNetworkBandwidth;
  m_defaultProtocolBandwidth = global.defaultProtocolBandwidth;
  m_useMoreRestrictiveBlocking = global.useMoreRestrictiveBlocking;
  m_continueTimeout = global.timeout;
  m_sanctionedAppsForwardingEnabled = global.sanctionedAppsForwardingEnabled;
  m_sanctionedApps = global.sanctionedApps;
  // Reads m_sanctionedApps, so it has to follow the assignment above.
  UpdateSanctionedAppsSelected();
  m_sanctionedAppsDomainList = global.sanctionedAppsDomainList;
  m_ipMap.swap(t.ipMap);
  m_networkMap.Swap(t.networkMap);
  m_userMap.swap(t.userMap);
  m_groupMap.swap(t.groupMap);
  // Taken after the swap, when m_groupMap is already the new table; before it, the flag would
  // describe the old one. The cloud-application and user policy flags below depend on the same
  // order.
  m_hasGroups.store(!m_groupMap.empty());
  m_domainMap.swap(t.domainMap);
  m_policyMap.swap(t.policyMap);
  m_strategyMap.swap(t.strategyMap);
  m_protoMgtSetDefnMap.swap(t.protoMgtSetDefnMap);
  // Takes a reference to the old lookup before the next line overwrites the definitions; without
  // it the last reference could go while m_lock is held.
  oldLookup = m_protocolMgtDef.GetHostPortLkup();
  m_protocolMgtDef = definitions;
  m_cloudAppSetMap.swap(t.cloudAppSetMap);
  m_hasCloudAppSets.store(!m_cloudAppSetMap.empty(), std::memory_order_release);
  m_userPolicyDefined = !m_userMap.empty();
  // Cached results were derived from the old tables, so they are dropped in the same lock hold as
  // the swap.
  ClearCaches();
}

void KxPolicySetData::ClearCachesForTests() {
  KxSemWriteLock<KxStripedRWMutex> write(m_lock);
  ClearCaches();
}

// The caller must hold m_lock for writing, as both callers do. Each cache has its own lock,
// released before the next is taken, so no two cache locks are ever held together here.
void KxPolicySetData::ClearCaches() {
  {
    std::lock_guard<KxCriticalSection> g(m_groupPolicyCacheLock);
    m_groupPolicyCacheMap.clear();
  }
  {
    std::lock_guard<KxCriticalSection> g(m_combinedPolicyCacheLock);
    m_combinedPolicyCacheMap.clear();
  }
  {
    std::lock_guard<KxCriticalSection> g(m_groupProtocolCacheLock);
    m_groupProtocolCacheMap.clear();
  }
  {
    std::lock_guard<KxCriticalSection> g(m_combinedProtocolCacheLock);
    m_combinedProtocolCacheMap.clear();
  }
  {
    std::lock_guard<KxCriticalSection> g(m_combinedCloudAppCacheLock);
    m_combinedCloudAppCacheMap.clear();
  }
  {
    std::lock_guard<KxCriticalSection> g(m_groupCloudAppCacheLock);
    m_groupCloudAppCacheMap.clear();
  }
}

// Adds the protocol set name of every period of each policy in use, not just of the periods active
// now. A name without a policy record is skipped, which can happen for a role's Default or for an
// assignment to an unknown policy.
void KxPolicySetData::GetPolicyUserStrategies(const policyMap_t& policyMap, KxPolicyDefs::cacheNameSet_t& policies,
                                              KxPolicyDefs::cacheNameSet_t& protoRuleSets) {
  for (const KxWString& name : policies) {
    auto it = policyMap.find(name);
    if (it == policyMap.end()) continue;
    for (const auto& period : it->second.GetPeriods()) protoRuleSets.insert(period.second.m_protocolSetName);
  }
}

void KxPolicySetData::UpdateSanctionedAppsSelected() {
  for (const SanctionedApp_t& app : m_sanctionedApps) {
    if (app.selected) m_sanctionedAppsSelected = true;
  }
}

// Sends the domain list only when the feature is on and the list differs from the last one
// accepted. With the feature off nothing is sent and the remembered list stays. Failures are
// logged and go no further, so they cannot stop the load.
void KxPolicySetData::UpdateSanctionedAppsDomainListToCaa(bool forwardingEnabled,
                                                           const SanctionedAppDomainList_t& domainList) {
  std::vector<KxWString>& caaList = CaaList();
  if (!forwardingEnabled) {
    DIAG_LOG(m_loadLogger, LV_DEBUG, "Sanctioned Apps global feature is off");
  } else {
    DIAG_LOG(m_loadLogger, LV_DEBUG, "Sanctioned Apps global feature is on");
    if (caaList == domainList) {
      DIAG_LOG(m_loadLogger, LV_DEBUG, "Sanctioned Apps domain list not changed, won't update CAA");
      return;
    }
    // Starts as a failure, so a null agent or an exception is handled like a refusal.
    int result = -1;
    try {
      std::vector<std::string> domains;
      for (const KxWString& d : domainList) domains.push_back(makeString(d));
      // The agent is null between its shutdown and its destruction.
      if (CASBAgent* agent = CASBAgent::itself()) result = agent->UpdateSanctionedAppsDomainList(domains);
    } catch (const std::exception& e) {
      DIAG_LOG(m_loadLogger, LV_ERROR, "Sanctioned Apps domain list send failed: " << e.what());
      result = -1;
    } catch (...) {
      result = -1;
    }
    if (result == 0) {
      // Remembered only after the agent accepted it. After a failure the old list stays, so the
      // next load sees a difference and sends again.
      caaList = domainList;
      DIAG_LOG(m_loadLogger, LV_DEBUG, "Sanctioned Apps domain list changed and updated");
    } else {
      DIAG_LOG(m_loadLogger, LV_ERROR, "Failed to update Sanctioned Apps domain list to CAA");
    }
  }
  DIAG_LOG(m_loadLogger, LV_DEBUG, "Current Sanctioned Apps domain list count: " << caaList.size());
}

// Publishes one rule per protocol to the policy service, walking the new definitions category by
// category. It takes the definitions as a parameter because the live ones are not yet replaced,
// and it needs m_protocolCacheRules already rebuilt. Nothing is thrown to the caller: a failure
// ends in an event and the exchange carries on.
void KxPolicySetData::BuildProtocolCacheRules(const KxProtocolMgtDefn& definitions) {
  bool rejected = false;
  try {
    ProtocolCacheRuleList_wt list;
    std::vector<short> categories;
    definitions.GetProtocolCategoriesAll(categories);
    for (short category : categories) {
      std::vector<short> protocols;
      definitions.GetProtocolsInCat(protocols, category);
      for (short p : protocols) {
        ProtocolCacheRule_wt rule;
        rule.protocolNumber = p;
        rule.cacheRule = static_cast<KxByte>(m_protocolCacheRules.GetCacheRule(p));
        list.push_back(rule);
      }
    }
    // Kept inside the try because reaching the service may throw; that is then reported like a
    // refused list.
    m_policyProxy.Init();
    // Zero means the service took the list; any other result raises the event below.
    rejected = m_policyProxy->SetProtocolCacheRules(list) != 0;
  } catch (const std::exception& e) {
    // A missing service counts as a rejected list; the exchange goes on.
    DIAG_LOG(m_loadLogger, LV_ERROR, "Protocol cache rules not published: " << e.what());
    rejected = true;
  } catch (...) {
    rejected = true;
  }
  if (rejected) SendEvent(kEventCacheRulesRejected, __LINE__);
}

// Makes the next load with a non-empty domain list and the feature on send it again, which keeps
// one test from affecting another.
void KxPolicySetData::ClearCaaListForTests() { CaaList().clear(); }

bool KxPolicySetData::GetUseMoreRestrictiveBlocking() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_useMoreRestrictiveBlocking;
}

void KxPolicySetData::SetUseMoreRestrictiveBlockingForTests(bool on) {
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  m_useMoreRestrictiveBlocking = on;
}

unsigned long KxPolicySetData::GetContinueTimeout() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return static_cast<unsigned long>(m_continueTimeout);
}

int KxPolicySetData::GetDefaultNetworkBandwidth() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_defaultNetworkBandwidth;
}

int KxPolicySetData::GetDefaultProtocolBandwidth() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_defaultProtocolBandwidth;
}

bool KxPolicySetData::GetSanctionedAppsForwardingEnabled() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_sanctionedAppsForwardingEnabled;
}

bool KxPolicySetData::GetSanctionedAppsSelected() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_sanctionedAppsSelected;
}

bool KxPolicySetData::IsUserPolicyDefined() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_userPolicyDefined;
}

KxInt16 KxPolicySetData::GetHTTPProtocolId() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetHTTPProtocolId();
}

KxInt16 KxPolicySetData::GetHTTPSProtocolId() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetHTTPSProtocolId();
}

KxInt16 KxPolicySetData::GetFTPProtocolId() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetFTPProtocolId();
}

KxInt16 KxPolicySetData::GetGopherProtocolId() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetGopherProtocolId();
}

// Returns a copy, so the name stays valid after the lock is released and a load replaces the
// definitions.
KxWString KxPolicySetData::GetProtocolName(KxInt16 protocolId) const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetProtocolName(protocolId);
}

KxInt16 KxPolicySetData::GetCategoryForProtocol(KxInt16 protocolId) const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetCategoryForProtocol(protocolId);
}

KxWString KxPolicySetData::GetProtocolCategoryName(KxInt16 protocolCatId) const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_protocolMgtDef.GetProtocolCategoryName(protocolCatId);
}

void KxPolicySetData::GetProtocolCategoriesAll(std::vector<short>& protocolCat) const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  m_protocolMgtDef.GetProtocolCategoriesAll(protocolCat);
}

// Takes no lock, unlike the getters above, so the caller must hold m_lock while it runs: a load
// swaps m_strategyMap. An unknown name gives a null reference, which the caller has to test. The
// two lookups below follow the same rules.
strategyRef_t KxPolicySetData::GetKxStrategy(const KxWString& name) const {
  auto it = m_strategyMap.find(name);
  return it == m_strategyMap.end() ? strategyRef_t() : it->second;
}

KxPolicyDefs::RuleSetRef_t KxPolicySetData::GetProtocolRuleSet(const KxWString& setName) const {
  auto it = m_protoMgtSetDefnMap.find(setName);
  return it == m_protoMgtSetDefnMap.end() ? KxPolicyDefs::RuleSetRef_t() : it->second;
}

cloudAppSetRef_t KxPolicySetData::GetCloudApplicationSet(const KxWString& name) const {
  auto it = m_cloudAppSetMap.find(name);
  return it == m_cloudAppSetMap.end() ? cloudAppSetRef_t() : it->second;
}
