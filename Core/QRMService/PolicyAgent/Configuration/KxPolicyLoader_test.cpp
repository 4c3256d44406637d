/*
 * Seeds a policy broker model, runs the loader on it and compares the role and global records with
 * expected values. The builders describe the model; Load commits it, opens the latest view, notes
 * the role ids by name and hands the view to the loader, which fills m_roles and m_global.
 * Seeding, log captures and preset global values therefore come before Load and the assertions
 * after it. Expected names are built from the ids found in the view, because set and policy names
 * carry the prefix of a role.
 */
#include "KxPolicyLoader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Any.h"
#include "BrokerFixture.h"
#include "IWorkspace.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;

namespace {

// Period times are seconds from midnight, so 8 * kH is 28800, or 08:00.
const std::uint32_t kH = 3600;
const char* const kSA = "Super Administrator";

KxWString W(const std::string& s) { return makeWideString(s); }

// The action is a plain integer, so a test can also pass a number without an enumerator, such as
// the 7 given to category 40.
CategoryDisposition Cat(std::uint32_t action, std::vector<std::int16_t> files = {}, bool keywords = false,
                        BandwidthOptimization bw = {}) {
  return CategoryDisposition(action, std::move(files), keywords, bw);
}

class PolicyLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }

  // Reads the committed model.
  void Load() {
    // The view shows committed data, so the seed has to be committed before the workspace and its
    // latest view are opened.
    m_fx.CommitSeed();
    IWorkspacePtr ws = m_fx.NewWorkspace();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    // The records identify a role by id alone, so the names are taken from the same view that the
    // loader reads. The root role is in this map too, although it gets no record.
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      m_ids[it.Current()->GetName()] = it.Current()->GetID().Object();
    }
    // The loader takes a pointer to a const view, so one is made here from the raw pointer; `view`
    // itself stays in scope until the load is over.
    KxPolicyLoader loader(kstr::refcnt_ptr<const IView>(view.get(), true));
    loader.Load(m_roles, m_global);
  }
  // Finds the record by the id noted in Load and returns a reference into m_roles. A role that has
  // an id but no record ends in invalid_argument, while a name missing from m_ids makes at() throw
  // out_of_range as soon as there is a record to compare.
  const RolePolicyData_t& Role(const std::string& name) {
    for (const RolePolicyData_t& r : m_roles) {
      if (r.roleId == m_ids.at(name)) return r;
    }
    throw std::invalid_argument(name);
  }
  // With id 12 for the role, "Staff" becomes "role-12**Staff".
  KxWString Prefixed(const std::string& role, const std::string& name) {
    return W(KxPolicyLoader::CreateRolePrefix(m_ids.at(role)) + name);
  }

  kxtest::BrokerFixture m_fx;
  // Filled by Load, so Role and Prefixed give results only after it.
  std::map<std::string, std::uint32_t> m_ids;
  RolePolicyDataList_t m_roles;
  GlobalPolicyData_t m_global;
};

TEST(PolicyLoaderPrefix, BothFormsGiveTheSameText) {
  // The old text shows that the prefix is assigned to the output and not appended to it.
  std::string prefix = "stale";
  KxPolicyLoader::CreateRolePrefix(12, prefix);
  EXPECT_EQ("role-12**", prefix);
  EXPECT_EQ(prefix, KxPolicyLoader::CreateRolePrefix(12));
  KxWString out;
  KxPolicyLoader::AddRolePrefix("Staff", prefix, out);
  EXPECT_EQ(L"role-12**Staff", out);
}

TEST_F(PolicyLoaderTest, ReadsRolesPoliciesAndTheSetsTheyUse) {
  kxtest::LogCapture log("FilteringService.Policies.PolicyLoader", LV_DEBUG);
  // The template entries reach the Sales sets by inheritance: "Staff" has its own entry for 20 but
  // none for 10, while the Default-mode set has no entries at all and takes both from here.
  m_fx.Root()
      .CategorySetTemplate("Root template")
      .CategoryEntry("", 10, Cat(CategoryDisposition::Permit))
      .CategoryEntry("", 20, Cat(CategoryDisposition::Block, {3, 7}, true, BandwidthOptimization(2, false, 300)))
      .ProtocolSetTemplate("Root protocols")
      .ProtocolEntry("", 5, ProtocolDisposition(1, true, BandwidthOptimization(1, true, 9)));
  // Together with kSA these make the four roles besides the root that are counted after the load.
  m_fx.Role(kSA).SubRole("Sales").SubRole("Ops").SubRole("Empty");
  kxtest::RoleBuilder sales = m_fx.Role("Sales");
  // The chain puts one case of each kind into Sales. "Staff" is used by several periods to show
  // that it is listed once, "Kids" is a yes list used where a category set could stand, and the
  // cloud application "Bad" has action 2, which lies outside the two-entry action map. "Std" is
  // flagged as the default policy.
  sales.CategorySet("Staff")
      .CategoryEntry("Staff", 20, Cat(CategoryDisposition::Continue))
      .CategoryEntry("Staff", 40, Cat(7))
      .CategorySet("Def", ICategorySet::Default)
      .CategorySet("Blocker", ICategorySet::BlockAll)
      .CategorySet("Open", ICategorySet::PermitAll)
      .ProtocolSet("PDef", IProtocolSet::Default)
      .ProtocolSet("P1")
      .YesList("Kids", {"a.com", "b.com"}, {"^x"})
      .CasbSet("Cloud1")
      .CasbApp("Cloud1", "Box", 17, 1)
      .CasbAppType("Cloud1", "Storage", 3, 0)
      .CasbApp("Cloud1", "Bad", 18, 2)
      .Policy("Work")
      .Period("Staff", "P1", "Cloud1", 0x22, 8 * kH + 30 * 60 + 45, 17 * kH)
      .Period("Staff", "PDef", "", 1, 0, kH)
      .Period("Kids", "P1", "", 2, 0, 60)
      .Policy("Other")
      .Period("Staff", "P1", "", 4, 0, 300)
      .Period("Def", "PDef", "", 4, 0, 300)
      .Period("Blocker", "P1", "", 4, 0, 300)
      .Period("Open", "P1", "", 4, 0, 300)
      .Policy("Std", true)
      .User("CN=alice", "Ops")
      .PolicyRule("Work")
      .User("CN=bob")
      .PolicyRule("Work")
      .User("CN=norule")
      .Group("CN=staff")
      .PolicyRule("Std")
      .Domain("DC=corp")
      .PolicyRule("Other")
      .DirectoryObject(7, "CN=odd")
      .PolicyRule("Work")
      .Network("10.0.0.1", "10.0.0.1")
      .PolicyRule("Work")
      .Network("10.1.0.0", "10.1.255.255")
      .PolicyRule("Other");
  // A policy of Ops naming Sales's set: listed once under each prefix.
  kstr::refcnt_ptr<ICategorySet> staff;
  // AddPolicyPeriod takes the set object and not its name, so the object is looked up among the
  // sets of Sales. That lets a policy of one role use a set owned by another.
  for (auto it = sales.Get()->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == "Staff") staff = it.Current();
  }
  kstr::refcnt_ptr<IPolicy> opsPolicy = AddPolicy(*m_fx.Role("Ops").Get(), "OpsPol");
  AddPolicyPeriod(*opsPolicy, staff.get(), nullptr, nullptr, WeekDaysSet(1), TimePeriod(0, kH));
  Load();

  // Root never; every other role once, in view order, even when empty.
  ASSERT_EQ(4u, m_roles.size());
  EXPECT_EQ(m_ids.at(kSA), m_roles[0].roleId);
  RolePolicyData_t empty;
  empty.roleId = m_ids.at("Empty");
  // Comparing with a record that holds nothing but the id proves in one step that every list of
  // the role is empty.
  EXPECT_EQ(empty, Role("Empty"));

  const RolePolicyData_t& s = Role("Sales");
  // Assignments: the managing role's id and prefix for alice; no rule, an
  // unknown account kind: nothing.
  ASSERT_EQ(2u, s.userPolicies.size());
  EXPECT_EQ((UserPolicy_t{L"CN=alice", Prefixed("Ops", "Work"), m_ids.at("Ops")}), s.userPolicies[0]);
  EXPECT_EQ((UserPolicy_t{L"CN=bob", Prefixed("Sales", "Work"), m_ids.at("Sales")}), s.userPolicies[1]);
  ASSERT_EQ(1u, s.groupPolicies.size());
  // The policy was seeded as "Std"; its default flag, not its own name, decides that it is loaded
  // as "Default". The policy list below shows the same name, so assignments and policies still
  // match.
  EXPECT_EQ(Prefixed("Sales", "Default"), s.groupPolicies[0].policy);
  ASSERT_EQ(1u, s.domainPolicies.size());
  EXPECT_EQ(L"DC=corp", s.domainPolicies[0].domain);
  ASSERT_EQ(2u, s.ipPolicies.size());
  EXPECT_EQ("10.1.0.0", s.ipPolicies[1].lowAddress.ToString());
  EXPECT_EQ("10.1.255.255", s.ipPolicies[1].highAddress.ToString());

  // Policies and periods.
  ASSERT_EQ(3u, s.policies.size());
  EXPECT_EQ(Prefixed("Sales", "Default"), s.policies[2].name);
  const PolicyPeriod_t& p = s.policies[0].periods.at(0);
  EXPECT_EQ(Prefixed("Sales", "Staff"), p.categorySetName);
  EXPECT_EQ(Prefixed("Sales", "P1"), p.protocolSetName);
  EXPECT_EQ(Prefixed("Sales", "Cloud1"), p.cloudApplicationSetName);
  EXPECT_EQ(0x22, p.days);
  // The start was 8 * 3600 + 30 * 60 + 45 = 30645 seconds. Hours and minutes are kept and the 45
  // seconds are dropped.
  EXPECT_EQ((TimeStruct_t{8, 30}), p.startTime);
  EXPECT_EQ((TimeStruct_t{17, 0}), p.endTime);
  // A yes list takes the place of the category set in a period, so its name appears in the same
  // field.
  EXPECT_EQ(Prefixed("Sales", "Kids"), s.policies[0].periods.at(2).categorySetName);
  EXPECT_TRUE(s.policies[0].periods.at(1).cloudApplicationSetName.empty());

  // Sets: once per role whatever the number of periods; Default mode named
  // "Default"; a yes-list target adds no category set.
  ASSERT_EQ(4u, s.categorySets.size());
  EXPECT_EQ(Prefixed("Sales", "Staff"), s.categorySets[0].name);
  EXPECT_EQ(Prefixed("Sales", "Default"), s.categorySets[1].name);
  const CategorySet_t& blocker = s.categorySets[2];
  const CategorySet_t& open = s.categorySets[3];
  EXPECT_TRUE(blocker.alwaysBlock && !blocker.neverBlock);
  EXPECT_TRUE(open.neverBlock && !open.alwaysBlock);
  EXPECT_FALSE(s.categorySets[0].alwaysBlock || s.categorySets[0].neverBlock || s.categorySets[0].yesListOnly);
  ASSERT_EQ(2u, s.protocolSets.size());
  EXPECT_EQ(Prefixed("Sales", "P1"), s.protocolSets[0].name);
  EXPECT_EQ(Prefixed("Sales", "Default"), s.protocolSets[1].name);
  ASSERT_EQ(1u, Role("Ops").categorySets.size());
  EXPECT_EQ(Prefixed("Ops", "Staff"), Role("Ops").categorySets[0].name);

  // Effective entries: own entry for 20, the root template's for 10; the
  // unknown action 7 of category 40 is skipped with a warning.
  const CategoryBlockingList_t& cats = s.categorySets[0].categories;
  // "Staff" was seeded with 20 and 40. Losing 40 and gaining 10 from the template leaves two
  // entries, with 10 in front of 20.
  ASSERT_EQ(2u, cats.size());
  EXPECT_EQ(10, cats[0].categoryNumber);
  EXPECT_EQ(KxPolicyDefs::PERMIT, cats[0].blockingInfo.blocking);
  EXPECT_EQ(20, cats[1].categoryNumber);
  EXPECT_EQ(KxPolicyDefs::CONTINUE, cats[1].blockingInfo.blocking);
  EXPECT_TRUE(log.Has(LV_WARN, "Skipping category 40 of category set role-"));
  EXPECT_TRUE(log.Has(LV_WARN, "unknown action 7"));
  // Category 20 is BLOCK here but CONTINUE in "Staff": without an entry of its own the set keeps
  // the template's action, file types and keyword flag.
  const CategoryBlockingList_t& defCats = s.categorySets[1].categories;
  ASSERT_EQ(2u, defCats.size());
  EXPECT_EQ(KxPolicyDefs::BLOCK, defCats[1].blockingInfo.blocking);
  EXPECT_TRUE(defCats[1].blockKeywords);
  EXPECT_EQ((FileTypeIdList_t{3, 7}), defCats[1].fileTypes);
  EXPECT_EQ(2, defCats[1].blockingInfo.bandwidthBlocking);
  EXPECT_EQ(44, defCats[1].blockingInfo.bandwidthBlockingValue);  // 300, low 8 bits
  // "P1" has no protocol entries of its own, so protocol 5 comes from the root template, including
  // its log flag and bandwidth choice.
  ASSERT_EQ(1u, s.protocolSets[0].protocols.size());
  const ProtocolBlocking_t& proto = s.protocolSets[0].protocols[0];
  EXPECT_EQ(5, proto.protocolId);
  EXPECT_TRUE(proto.log);
  EXPECT_EQ(KxPolicyDefs::BLOCK, proto.blockingInfo.blocking);
  EXPECT_TRUE(proto.blockingInfo.useDefaultBandwidth);

  // Yes lists, all of the role's; cloud-application sets untranslated, an
  // untranslatable action skipped, no risk levels: an empty list.
  ASSERT_EQ(1u, s.yesLists.size());
  EXPECT_EQ((YesList_t{Prefixed("Sales", "Kids"), {L"a.com", L"b.com"}, {L"^x"}}), s.yesLists[0]);
  ASSERT_EQ(1u, s.cloudApplicationSets.size());
  const CloudApplicationSet_t& cloud = s.cloudApplicationSets[0];
  ASSERT_EQ(1u, cloud.apps.size());
  EXPECT_EQ((CloudApplicationAppBlocking_t{L"Box", 17, CloudApplicationBlockingInfo_t(1)}), cloud.apps[0]);
  EXPECT_EQ((CloudApplicationTypeBlocking_t{L"Storage", 3, CloudApplicationBlockingInfo_t(0)}), cloud.appTypes.at(0));
  EXPECT_TRUE(cloud.riskLevels.empty());
  EXPECT_TRUE(log.Has(LV_WARN, "Skipping application 18 of cloud application set"));
}

// A load never waits on DNS: a network given by name is skipped.
TEST_F(PolicyLoaderTest, NetworkTextsAreNeverResolved) {
  kxnettest::ScopedResolver resolver;
  // The name would resolve if it were asked for, so a lookup count of zero means that no lookup
  // was tried, not that one failed.
  resolver.Add("office.example.test", {"10.5.0.1"});
  kxtest::LogCapture log("FilteringService.Policies.PolicyLoader", LV_DEBUG);
  m_fx.Root();
  m_fx.Role(kSA).SubRole("Sales");
  m_fx.Role("Sales")
      .CategorySet("Def", ICategorySet::Default)
      .ProtocolSet("PDef", IProtocolSet::Default)
      .Policy("Work")
      .Period("Def", "PDef", "", 1, 0, kH)
      .Network("office.example.test", "office.example.test")
      .PolicyRule("Work")
      .Network("10.0.0.1", "10.0.0.1")
      .PolicyRule("Work");
  Load();
  EXPECT_EQ(0u, resolver.Lookups("office.example.test"));
  EXPECT_TRUE(log.Has(LV_WARN, "Network office.example.test - office.example.test is not numeric: its policy skipped"));
  const RolePolicyData_t& s = Role("Sales");
  // The numeric network seeded after the skipped one is still loaded, so a skip does not end the
  // list.
  ASSERT_EQ(1u, s.ipPolicies.size());
  EXPECT_EQ("10.0.0.1", s.ipPolicies[0].lowAddress.ToString());
}

TEST_F(PolicyLoaderTest, RecordsAreDeepCopies) {
  RolePolicyData_t a;
  // The change is made inside a nested list of the copy. If the two records shared that list, the
  // original would read "q" as well.
  a.policies.push_back(Policy_t{L"p", {}});
  RolePolicyData_t b = a;
  b.policies[0].name = L"q";
  EXPECT_EQ(L"p", a.policies[0].name);
  EXPECT_NE(a, b);
}

TEST_F(PolicyLoaderTest, GlobalSettingsAndSanctionedApps) {
  kxtest::LogCapture log("FilteringService.Policies.PolicyLoader", LV_DEBUG);
  // The lower-case timeout holds a boolean, a kind that ends the load under the exact name, so a
  // match that ignored case would throw here.
  m_fx.Root()
      .Setting("QRMServer/Global/Policy/UseMoreRestrictiveBlocking", kstr::Any::FromBool(true))
      .Setting("qrmserver/global/policy/timeout", kstr::Any::FromBool(true))
      .Setting("QRMServer/Global/DefaultNetworkBandwidth", kstr::Any::FromUnit(0x1FF))
      .SanctionedApps({"a.com", "b.com"}, {SanctionedApp("A", "1", true), SanctionedApp("B", "2", false)})
      .SanctionedApps({"c.com"}, {});
  // These values differ from what the load should leave behind: the timeout has to survive as 77,
  // while the forwarding flag has to be turned back to false.
  m_global.timeout = 77;
  m_global.sanctionedAppsForwardingEnabled = true;
  Load();
  EXPECT_TRUE(m_global.useMoreRestrictiveBlocking);
  EXPECT_EQ(77u, m_global.timeout);  // absent (a name differing in case is another name)
  // 0x1FF is 511 and needs nine bits, so this value is not cut to eight bits as the bandwidth
  // value of a category is.
  EXPECT_EQ(0x1FF, m_global.defaultNetworkBandwidth);
  EXPECT_FALSE(m_global.sanctionedAppsForwardingEnabled);
  // The second seeded group with "c.com" adds nothing; the domains of the two groups are not
  // merged.
  EXPECT_EQ((SanctionedAppDomainList_t{L"a.com", L"b.com"}), m_global.sanctionedAppsDomainList);
  EXPECT_EQ((SanctionedAppList_t{{L"A", L"1", true}, {L"B", L"2", false}}), m_global.sanctionedApps);
  EXPECT_TRUE(log.Has(LV_WARN, "2 Sanctioned Apps settings found in Policy Broker, will only use the first one"));
  EXPECT_TRUE(log.Has(LV_DEBUG,
                      "Added Sanctioned Apps: [name:A,ID: 1,selected:true],[name:B,ID: 2,selected:false] to global list"));
}

TEST_F(PolicyLoaderTest, SanctionedAppsEdgeCases) {
  kxtest::LogCapture log("FilteringService.Policies.PolicyLoader", LV_DEBUG);
  m_fx.Root().SanctionedApps({"only.com"}, {});
  Load();
  // The domain list and the application list are independent: an empty application list does not
  // keep the domains from being loaded.
  EXPECT_EQ((SanctionedAppDomainList_t{L"only.com"}), m_global.sanctionedAppsDomainList);
  EXPECT_TRUE(log.Has(LV_DEBUG, "Sanctioned Apps list is empty"));
}

TEST_F(PolicyLoaderTest, NoSanctionedAppsClearsTheLists) {
  kxtest::LogCapture log("FilteringService.Policies.PolicyLoader", LV_DEBUG);
  // The model has no sanctioned-application data. The entries put into the record next stand for
  // an earlier load and must not outlive this one.
  m_fx.SeedMinimalModel();
  m_global.sanctionedApps.push_back(SanctionedApp_t{L"x", L"1", true});
  m_global.sanctionedAppsDomainList.push_back(L"x.com");
  Load();
  EXPECT_TRUE(m_global.sanctionedApps.empty());
  EXPECT_TRUE(m_global.sanctionedAppsDomainList.empty());
  EXPECT_TRUE(log.Has(LV_WARN, "Sanctioned Apps data is empty in Policy Broker, cleaning global cache"));
}

TEST_F(PolicyLoaderTest, ASettingOfTheWrongKindEndsTheLoad) {
  m_fx.Root().Setting("QRMServer/Global/Policy/Timeout", kstr::Any::FromBool(true));
  // The exception is caught by hand because its two type fields are checked as well as its type.
  try {
    Load();
    FAIL() << "no exception";
  } catch (const kstr::AnyImpl::WrongType& e) {
    EXPECT_EQ(2, e.m_TypePresent);
    EXPECT_EQ(1, e.m_TypeAskedFor);
  }
  // The global settings are read before the roles, so a failure there leaves the role list without
  // a single record.
  EXPECT_TRUE(m_roles.empty());
}

}  // namespace
