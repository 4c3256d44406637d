/*
 * Reads roles, policies and the sets they use from a Policy Broker view and copies them into plain
 * records. Load is the way in: it reads the global settings, then builds one record for each role
 * but the root. A role prefix keeps equal names of different roles apart. The loaders of policies
 * and of sets must build the same prefixed name, since a period refers to its set by that name
 * alone. Category, protocol and cloud application sets are found through the periods that use
 * them, while yes lists come from the role itself.
 */
#include "KxPolicyLoader.h"

#include <algorithm>

#include "BasicException.h"
#include "IYesList.h"
#include "KxNumericNetwork.h"
#include "MakeKxWString.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;
using kstr::refcnt_ptr;

// Indexed by the broker's action: 0 permits and 1 blocks. LoadCloudApplicationSet also takes its
// limit for known actions from the size of this table, so a new action needs an entry here before
// it is loaded.
const KxPolicyDefs::KxBlockingMode KxPolicyLoader::s_cloudAppBlockingMap[2] = {KxPolicyDefs::CLOUDAPP_PERMIT,
                                                                               KxPolicyDefs::CLOUDAPP_BLOCK};

namespace {

// Broker action (Permit 0, Block 1, Quota 2, Continue 3) to blocking mode.
const std::uint8_t BLOCKING_MAP[4] = {KxPolicyDefs::PERMIT, KxPolicyDefs::BLOCK, KxPolicyDefs::QUOTA,
                                      KxPolicyDefs::CONTINUE};
// The bound that both callers of MakeBlockingInfo test an action against. It follows the table, so
// a mode added there is accepted without a change to the callers.
const std::size_t kBlockingMapSize = sizeof(BLOCKING_MAP) / sizeof(BLOCKING_MAP[0]);

const char* const kSettingMoreRestrictive = "QRMServer/Global/Policy/UseMoreRestrictiveBlocking";
const char* const kSettingTimeout = "QRMServer/Global/Policy/Timeout";
const char* const kSettingNetworkBandwidth = "QRMServer/Global/DefaultNetworkBandwidth";
const char* const kSettingProtocolBandwidth = "QRMServer/Global/DefaultProtocolBandwidth";
const char* const kSettingSanctioned = "CASB/SanctionedApps/Enabled";

// The action must be below kBlockingMapSize, as it indexes BLOCKING_MAP unchecked here; the
// category and protocol loaders skip larger values first. Block type and limit are narrowed to
// eight bits, so a limit above 255 would lose its high bits.
BlockingInfo_t MakeBlockingInfo(std::uint32_t action, const BandwidthOptimization& bw) {
  BlockingInfo_t info;
  info.blocking = BLOCKING_MAP[action];
  info.bandwidthBlocking = static_cast<std::uint8_t>(bw.GetBlockType());
  info.useDefaultBandwidth = bw.GetUseDefaultBandwidth();
  info.bandwidthBlockingValue = static_cast<std::uint8_t>(bw.GetLimit());
  return info;
}

template <class T>
refcnt_ptr<const T> ConstRef(const refcnt_ptr<T>& p) {
  return refcnt_ptr<const T>(p.get(), true);
}

}  // namespace

// Throws InvalidState when the view has no web-filtering root. The other methods rely on this and
// use m_pWebFiltering without a null test.
KxPolicyLoader::KxPolicyLoader(const refcnt_ptr<const IView>& view)
    : m_pView(view), m_logger("FilteringService.Policies.PolicyLoader") {
  refcnt_ptr<IWebFiltering> wf = m_pView->GetGlobalContext().GetExtension<IWebFiltering>();
  if (!wf) throw kstr::InvalidState("KxPolicyLoader", "the view has no web-filtering root");
  m_pWebFiltering = ConstRef(wf);
}

KxPolicyLoader::~KxPolicyLoader() = default;

// Role 7 gives "role-7**", so its policy named Sales becomes "role-7**Sales" and cannot be
// confused with a Sales of role 8.
void KxPolicyLoader::CreateRolePrefix(std::uint32_t roleId, utf8_string& prefix) {
  prefix = "role-" + std::to_string(roleId) + "**";
}

KxPolicyLoader::utf8_string KxPolicyLoader::CreateRolePrefix(std::uint32_t roleId) {
  utf8_string prefix;
  CreateRolePrefix(roleId, prefix);
  return prefix;
}

void KxPolicyLoader::AddRolePrefix(const utf8_string& input, const utf8_string& prefix, KxWString& output) {
  output = MakeKxWString(prefix + input);
}

// A default policy goes by the fixed name "Default" whatever name it carries. The two overloads
// for sets do the same by mode, so each place that names a set must go through them or the names
// will not match.
KxPolicyLoader::utf8_string KxPolicyLoader::GetObjectName(const refcnt_ptr<const IPolicy>& policy) const {
  return policy->IsDefault() ? utf8_string("Default") : policy->GetName();
}

KxPolicyLoader::utf8_string KxPolicyLoader::GetObjectName(const ICategorySetConstPtr& set) const {
  return set->GetMode() == ICategorySet::Default ? utf8_string("Default") : set->GetName();
}

KxPolicyLoader::utf8_string KxPolicyLoader::GetObjectName(const IProtocolSetConstPtr& set) const {
  return set->GetMode() == IProtocolSet::Default ? utf8_string("Default") : set->GetName();
}

// Appends to rolesPolicyData without clearing it. A role is added after all its parts are loaded,
// so an exception leaves no half-filled role in the list, though the roles before it and the
// global data stay changed.
void KxPolicyLoader::Load(RolePolicyDataList_t& rolesPolicyData, GlobalPolicyData_t& globalPolicyData) const {
  GetGlobalPolicyData(globalPolicyData);
  refcnt_ptr<IRole> root = m_pWebFiltering->GetRootRole();
  for (auto it = m_pView->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    IRoleConstPtr role = ConstRef(it.Current());
    // The root role gets no record. It is recognised by its ID, and when the view has no root
    // role, every role is loaded.
    if (root && role->GetID() == root->GetID()) continue;
    RolePolicyData_t data;
    data.roleId = role->GetID().Object();
    const utf8_string prefix = CreateRolePrefix(data.roleId);
    LoadRolePolicies(role, data, prefix);
    LoadPolicies(role, data.policies, prefix);
    LoadCategorySets(role, data.categorySets, prefix);
    LoadProtocolSets(role, data.protocolSets, prefix);
    LoadYesLists(role, data.yesLists, prefix);
    LoadCloudApplicationSets(role, data.cloudApplicationSets, prefix);
    rolesPolicyData.push_back(data);
  }
}

// Sorts the role's clients into user, group, domain and address lists, each entry pairing the
// client with a prefixed policy name and the ID of the role that prefix belongs to.
void KxPolicyLoader::LoadRolePolicies(const IRoleConstPtr& pRole, RolePolicyData_t& roleData,
                                      const utf8_string& rolePrefix) const {
  const std::uint32_t ownId = pRole->GetID().Object();
  // The policy of a client and the role whose prefix it carries; false when
  // the client has no rule or the rule no policy.
  auto assignment = [&](const IClient& client, KxWString& policyName, std::uint32_t& roleId) {
    refcnt_ptr<IClientRule> rule = client.GetClientRule();
    if (!rule) return false;
    refcnt_ptr<IPolicy> policy = rule->GetPolicy();
    if (!policy) return false;
    utf8_string prefix = rolePrefix;
    roleId = ownId;
    refcnt_ptr<IRole> managing = client.GetManagingRole();
    // A client managed by another role has its policy named under that role. With pRole 5 and
    // managing role 9, policy Sales becomes "role-9**Sales" and roleId 9; keeping prefix and
    // roleId in step matters, as both must point to the same role.
    if (managing && managing->GetID() != pRole->GetID()) {
      roleId = managing->GetID().Object();
      prefix = CreateRolePrefix(roleId);
    }
    AddRolePrefix(GetObjectName(ConstRef(policy)), prefix, policyName);
    return true;
  };

  for (auto it = pRole->GetDirectoryObjects()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<IDirectoryObject> object = it.Current();
    KxWString policy;
    std::uint32_t roleId = 0;
    // A client without a policy of its own leaves no entry, so the lists hold explicit assignments
    // alone.
    if (!assignment(*object, policy, roleId)) continue;
    const KxWString path = MakeKxWString(object->GetPath());
    switch (object->GetAccount()) {
      case IDirectoryObject::User:
        roleData.userPolicies.push_back(UserPolicy_t{path, policy, roleId});
        break;
      case IDirectoryObject::Group:
        roleData.groupPolicies.push_back(GroupPolicy_t{path, policy, roleId});
        break;
      case IDirectoryObject::Domain:
        roleData.domainPolicies.push_back(DomainPolicy_t{path, policy, roleId});
        break;
      // Other kinds of account have no list to go to and are dropped without a log line.
      default:
        break;
    }
  }
  for (auto it = pRole->GetNetworks()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<INetwork> network = it.Current();
    IpPolicy_t ip;
    if (!assignment(*network, ip.policy, ip.roleId)) continue;
    const IPRange range = network->GetRange();
    // A range that cannot be turned into a low and a high address is skipped, and the remaining
    // networks are still loaded.
    if (!KxNumericNetwork(range, ip.lowAddress, ip.highAddress, m_logger, "policy")) continue;
    roleData.ipPolicies.push_back(ip);
  }
}

void KxPolicyLoader::LoadPolicies(const IRoleConstPtr& pRole, PolicyList_t& policies,
                                  const utf8_string& rolePrefix) const {
  policies.clear();
  // Splits seconds since midnight into hour and minute and drops odd seconds: 30659 gives 8 and
  // 30. An end of 86400 gives hour 24 and minute 0, which KxPolicyData reads back as 86400, so a
  // period can run to the end of the day.
  auto readTime = [](std::uint32_t s) {
    TimeStruct_t t;
    t.hour = static_cast<std::uint8_t>(s / 3600);
    t.minute = static_cast<std::uint8_t>((s - static_cast<std::uint32_t>(t.hour) * 3600) / 60);
    return t;
  };
  for (auto it = pRole->GetPolicies()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<const IPolicy> policy = ConstRef(it.Current());
    Policy_t record;
    AddRolePrefix(GetObjectName(policy), rolePrefix, record.name);
    // Periods keep the broker's order. KxPolicyData depends on it, because a later period wins a
    // quarter hour that two of them share.
    for (auto p = policy->GetPeriods()->GetIterator(); !p.AtEnd(); p.Next()) {
      IPolicyPeriodConstPtr period = ConstRef(p.Current());
      PolicyPeriod_t pr;
      GetTargetCriterionName(period, rolePrefix, pr.categorySetName);
      GetTrafficCriterionName(period, rolePrefix, pr.protocolSetName);
      GetCloudApplicationCriterionName(period, rolePrefix, pr.cloudApplicationSetName);
      pr.days = static_cast<std::uint8_t>(period->GetWeekDays().GetDays());
      const TimePeriod time = period->GetTimePeriod();
      pr.startTime = readTime(time.GetStartTime());
      pr.endTime = readTime(time.GetEndTime());
      record.periods.push_back(pr);
    }
    policies.push_back(record);
  }
}

// Leaves the name empty when the period has no target. Clearing first matters because the caller's
// string would otherwise keep its old value.
void KxPolicyLoader::GetTargetCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod, const utf8_string& rolePrefix,
                                            KxWString& name) const {
  name.clear();
  refcnt_ptr<ITargetCriterion> target = pPolicyPeriod->GetTargetCriterion();
  if (!target) return;
  // A category set may be the default one and needs GetObjectName to get the name LoadCategorySets
  // gives it. Any other target, such as a yes list, uses its plain name, as LoadYesLists does.
  if (target->GetID().Type() == kCategorySetType) {
    refcnt_ptr<ICategorySet> set = target->As<ICategorySet>();
    AddRolePrefix(GetObjectName(ConstRef(set)), rolePrefix, name);
  } else {
    AddRolePrefix(target->GetName(), rolePrefix, name);
  }
}

// The name stays empty both when the period has no traffic criterion and when that criterion is
// not a protocol set.
void KxPolicyLoader::GetTrafficCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod, const utf8_string& rolePrefix,
                                             KxWString& name) const {
  name.clear();
  refcnt_ptr<ITrafficCriterion> traffic = pPolicyPeriod->GetTrafficCriterion();
  refcnt_ptr<IProtocolSet> set = traffic ? traffic->As<IProtocolSet>() : refcnt_ptr<IProtocolSet>();
  if (set) AddRolePrefix(GetObjectName(ConstRef(set)), rolePrefix, name);
}

void KxPolicyLoader::GetCloudApplicationCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod,
                                                      const utf8_string& rolePrefix, KxWString& name) const {
  name.clear();
  refcnt_ptr<ICasbCriterion> casb = pPolicyPeriod->GetCasbCriterion();
  if (casb) AddRolePrefix(casb->GetName(), rolePrefix, name);
}

// Collects the category sets by walking every period of every policy of the role, so a set that no
// period uses is left out.
void KxPolicyLoader::LoadCategorySets(const IRoleConstPtr& pRole, CategorySetList_t& categorySets,
                                      const utf8_string& rolePrefix) const {
  categorySets.clear();
  for (auto it = pRole->GetPolicies()->GetIterator(); !it.AtEnd(); it.Next()) {
    for (auto p = it.Current()->GetPeriods()->GetIterator(); !p.AtEnd(); p.Next()) {
      refcnt_ptr<ITargetCriterion> target = p.Current()->GetTargetCriterion();
      if (!target || target->GetID().Type() != kCategorySetType) continue;
      ICategorySetConstPtr set = ConstRef(target->As<ICategorySet>());
      KxWString name;
      AddRolePrefix(GetObjectName(set), rolePrefix, name);
      // Several periods often share a set. The prefixed name is the key, so the set is resolved
      // and stored the first time it is met and passed over after that.
      if (std::any_of(categorySets.begin(), categorySets.end(), IsCategorySetNameMatch(name))) continue;
      CategorySet_t record;
      record.name = name;
      // The two flags mirror the set's mode, and at most one is true. The categories are loaded in
      // either case, so a reader of the record finds both.
      record.alwaysBlock = set->GetMode() == ICategorySet::BlockAll;
      record.neverBlock = set->GetMode() == ICategorySet::PermitAll;
      record.yesListOnly = false;
      LoadEffectiveCategorySet(pRole, set, record);
      categorySets.push_back(record);
    }
  }
}

// Asks the web-filtering root for the dispositions in effect for this role and set together,
// rather than reading the set by itself. The name must already be in categorySet, since the
// warning below prints it.
void KxPolicyLoader::LoadEffectiveCategorySet(const IRoleConstPtr& pRole, ICategorySetConstPtr pCategorySet,
                                              CategorySet_t& categorySet) const {
  CategoryDispositionCollectionPtr all = m_pWebFiltering->GetEffectiveCategoryDispositions(*pRole, *pCategorySet);
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    const auto entry = it.Current();
    const CategoryDisposition& d = entry.second;
    // An action of 4 or more would read past the end of BLOCKING_MAP. Dropping that one category
    // keeps the rest of the set usable.
    if (d.GetAction() >= kBlockingMapSize) {
      DIAG_LOG(m_logger, LV_WARN,
               "Skipping category " << entry.first << " of category set " << categorySet.name
                                    << ": unknown action " << d.GetAction());
      continue;
    }
    CategoryBlocking_t c;
    c.categoryNumber = entry.first;
    c.blockKeywords = d.GetBlockKeywords();
    c.fileTypes = d.GetFileTypes();
    c.blockingInfo = MakeBlockingInfo(d.GetAction(), d.GetBandwidth());
    categorySet.categories.push_back(c);
  }
}

// Works as LoadCategorySets does, one record for each distinct prefixed name, but starts from the
// traffic criterion of each period.
void KxPolicyLoader::LoadProtocolSets(const IRoleConstPtr& pRole, ProtocolSetList_t& protocolSets,
                                      const utf8_string& rolePrefix) const {
  protocolSets.clear();
  for (auto it = pRole->GetPolicies()->GetIterator(); !it.AtEnd(); it.Next()) {
    for (auto p = it.Current()->GetPeriods()->GetIterator(); !p.AtEnd(); p.Next()) {
      refcnt_ptr<ITrafficCriterion> traffic = p.Current()->GetTrafficCriterion();
      refcnt_ptr<IProtocolSet> set = traffic ? traffic->As<IProtocolSet>() : refcnt_ptr<IProtocolSet>();
      if (!set) continue;  // every period is expected to carry one
      KxWString name;
      AddRolePrefix(GetObjectName(ConstRef(set)), rolePrefix, name);
      if (std::any_of(protocolSets.begin(), protocolSets.end(), IsProtocolSetNameMatch(name))) continue;
      ProtocolSet_t record;
      record.name = name;
      LoadEffectiveProtocolSet(pRole, ConstRef(set), record);
      protocolSets.push_back(record);
    }
  }
}

void KxPolicyLoader::LoadEffectiveProtocolSet(const IRoleConstPtr& pRole, IProtocolSetConstPtr pProtocolSet,
                                              ProtocolSet_t& protocolSet) const {
  ProtocolDispositionCollectionPtr all = m_pWebFiltering->GetEffectiveProtocolDispositions(*pRole, *pProtocolSet);
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    const auto entry = it.Current();
    const ProtocolDisposition& d = entry.second;
    // Same bound as for categories: actions 0 to 3 are translated, and a protocol with a higher
    // one is logged and left out.
    if (d.GetAction() >= kBlockingMapSize) {
      DIAG_LOG(m_logger, LV_WARN,
               "Skipping protocol " << entry.first << " of protocol set " << protocolSet.name << ": unknown action "
                                    << d.GetAction());
      continue;
    }
    ProtocolBlocking_t p;
    p.protocolId = entry.first;
    p.log = d.GetLog();
    p.blockingInfo = MakeBlockingInfo(d.GetAction(), d.GetBandwidth());
    protocolSet.protocols.push_back(p);
  }
}

// Loads all yes lists of the role, used by a period or not. Unlike the set loaders it appends
// without clearing first, so the caller passes an empty list, as Load does with its new record.
void KxPolicyLoader::LoadYesLists(const IRoleConstPtr& pRole, YesListList_t& yesLists,
                                  const utf8_string& rolePrefix) const {
  for (auto it = pRole->GetYesLists()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<IYesList> list = it.Current()->As<IYesList>();
    if (!list) continue;
    YesList_t record;
    AddRolePrefix(list->GetName(), rolePrefix, record.name);
    for (const std::string& url : list->GetUrls()) record.urls.push_back(MakeKxWString(url));
    for (const RegEx& r : list->GetRegExs()) record.regexs.push_back(MakeKxWString(r.GetValue()));
    yesLists.push_back(record);
  }
}

void KxPolicyLoader::LoadCloudApplicationSets(const IRoleConstPtr& role, CloudApplicationSetList_t& cloudApplicationSets,
                                              const utf8_string& rolePrefix) const {
  cloudApplicationSets.clear();
  for (auto it = role->GetPolicies()->GetIterator(); !it.AtEnd(); it.Next()) {
    for (auto p = it.Current()->GetPeriods()->GetIterator(); !p.AtEnd(); p.Next()) {
      refcnt_ptr<ICasbCriterion> casb = p.Current()->GetCasbCriterion();
      refcnt_ptr<ICasbSet> set = casb ? casb->As<ICasbSet>() : refcnt_ptr<ICasbSet>();
      if (!set) continue;
      KxWString name;
      AddRolePrefix(set->GetName(), rolePrefix, name);
      // The first period that names a set creates its record, and later ones with the same
      // prefixed name add nothing.
      if (std::any_of(cloudApplicationSets.begin(), cloudApplicationSets.end(), IsCloudApplicationNameMatch(name))) {
        continue;
      }
      CloudApplicationSet_t record;
      record.name = name;
      LoadCloudApplicationSet(ConstRef(set), record);
      cloudApplicationSets.push_back(record);
    }
  }
}

// Appends the applications, types and risk levels of one set. The record must be named beforehand,
// because the warnings identify the set by that name.
void KxPolicyLoader::LoadCloudApplicationSet(ICasbSetConstPtr casbSet, CloudApplicationSet_t& record) const {
  const std::size_t kMapSize = sizeof(s_cloudAppBlockingMap) / sizeof(s_cloudAppBlockingMap[0]);
  // An action the table cannot translate is left out here, where it is read.
  auto known = [&](const char* what, const auto& key, std::uint32_t action) {
    if (action < kMapSize) return true;
    DIAG_LOG(m_logger, LV_WARN,
             "Skipping " << what << " " << key << " of cloud application set " << record.name << ": unknown action "
                         << action);
    return false;
  };
  // The broker's action is stored as it is, not as a blocking mode. It is 0 or 1 by then, as known
  // has turned away anything that s_cloudAppBlockingMap has no entry for, so an action of 2 is
  // logged and skipped.
  for (const auto& e : casbSet->GetApps()) {
    if (!known("application", e.first.GetId(), e.second.GetAction())) continue;
    record.apps.push_back(CloudApplicationAppBlocking_t{MakeKxWString(e.first.GetName()), e.first.GetId(),
                                                        CloudApplicationBlockingInfo_t(static_cast<std::uint8_t>(e.second.GetAction()))});
  }
  for (const auto& e : casbSet->GetAppTypes()) {
    if (!known("application type", e.first.GetName(), e.second.GetAction())) continue;
    record.appTypes.push_back(CloudApplicationTypeBlocking_t{MakeKxWString(e.first.GetName()), e.first.GetId(),
                                                             CloudApplicationBlockingInfo_t(static_cast<std::uint8_t>(e.second.GetAction()))});
  }
  for (const auto& e : casbSet->GetRiskLevels()) {
    if (!known("risk level", e.first, e.second.GetAction())) continue;
    record.riskLevels.push_back(CloudApplicationRiskLevelBlocking_t{
        e.first, CloudApplicationBlockingInfo_t(static_cast<std::uint8_t>(e.second.GetAction()))});
  }
}

// A setting missing from the broker leaves its field in g as the caller had it, so defaults must
// be in place before the call. The sanctioned-apps switch is the exception.
void KxPolicyLoader::GetGlobalPolicyData(GlobalPolicyData_t& g) const {
  bool sanctionedSeen = false;
  refcnt_ptr<ISettings> settings = m_pWebFiltering->GetSettings();
  for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<ISetting> s = it.Current();
    const std::string name = s->GetName();
    if (name == kSettingMoreRestrictive) {
      g.useMoreRestrictiveBlocking = s->GetValue().GetBool();
    } else if (name == kSettingTimeout) {
      g.timeout = s->GetValue().GetUnit();
    } else if (name == kSettingNetworkBandwidth) {
      g.defaultNetworkBandwidth = static_cast<std::int32_t>(s->GetValue().GetUnit());
    } else if (name == kSettingProtocolBandwidth) {
      g.defaultProtocolBandwidth = static_cast<std::int32_t>(s->GetValue().GetUnit());
    } else if (name == kSettingSanctioned) {
      g.sanctionedAppsForwardingEnabled = s->GetValue().GetBool();
      sanctionedSeen = true;
    }
  }
  // Without the setting the switch goes off, even if g still holds true from an earlier load.
  if (!sanctionedSeen) g.sanctionedAppsForwardingEnabled = false;
  LoadSanctionedAppData(g);
}

void KxPolicyLoader::LoadSanctionedAppData(GlobalPolicyData_t& g) const {
  CollectionPtr<ISanctionedAppsSetting> all = m_pWebFiltering->GetSanctionedAppsSettings();
  auto it = all->GetIterator();
  std::size_t count = 0;
  // Counts with an iterator of its own, so that it still stands on the first setting when that one
  // is read below.
  for (auto c = all->GetIterator(); !c.AtEnd(); c.Next()) ++count;
  if (count == 0) {
    g.sanctionedApps.clear();
    g.sanctionedAppsDomainList.clear();
    DIAG_LOG(m_logger, LV_WARN, "Sanctioned Apps data is empty in Policy Broker, cleaning global cache");
    return;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Cleaning Sanctioned Apps global cache");
  // Both lists are emptied before they are filled, so that loading twice into the same g does not
  // double the entries or keep removed ones.
  g.sanctionedApps.clear();
  g.sanctionedAppsDomainList.clear();
  if (count >= 2) {
    DIAG_LOG(m_logger, LV_WARN, count << " Sanctioned Apps settings found in Policy Broker, will only use the first one");
  }
  refcnt_ptr<ISanctionedAppsSetting> first = it.Current();
  for (const std::string& d : first->GetDomains()) g.sanctionedAppsDomainList.push_back(MakeKxWString(d));
  KxWString summary;
  for (const SanctionedApp& a : first->GetApps()) {
    SanctionedApp_t app{MakeKxWString(a.GetName()), MakeKxWString(a.GetId()), a.IsSelected()};
    g.sanctionedApps.push_back(app);
    summary += L"[name:" + app.name + L",ID: " + app.id + L",selected:" + (app.selected ? L"true" : L"false") + L"],";
  }
  if (summary.empty()) {
    DIAG_LOG(m_logger, LV_DEBUG, "Sanctioned Apps list is empty");
  } else {
    // Each entry ends in "],", so the last comma is the trailing one even when a name contains
    // commas. Erasing from there turns "[a],[b]," into "[a],[b]".
    summary.erase(summary.rfind(L','));
    DIAG_LOG(m_logger, LV_DEBUG, "Added Sanctioned Apps: " << summary << " to global list");
  }
}
