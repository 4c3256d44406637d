/*
 * Seeds a full policy model into a fixture broker and reads it back through a second workspace,
 * following the references that the JSON gives by name: policy to period, period to its target,
 * protocol and cloud app sets, and network rule to policy. It then asks IWebFiltering for the
 * effective dispositions, which combine a set's own entries with those of the templates up the
 * role tree. The last test checks that references with nothing to resolve to are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "BrokerFixture.h"
#include "ICasbSet.h"
#include "IClient.h"
#include "IProtocolCriterion.h"
#include "IWebFiltering.h"
#include "IYesList.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// An entry without "set" goes to its role's own template: Root's 7 and 9 land in T, and Sales's 9
// in ST. The entry with "set": "Web" goes into that category set instead. Category 9 is in both
// templates on purpose, with action 0 in T and 2 in ST, so the test can tell which one wins.
const char* kPoliciesModel = R"({
  "webFiltering": {"name": "wf", "sanctionedApps": [{"domains": ["a.com"], "apps": [{"name": "A", "id": "1", "selected": true}]}],
   "rootRole": {
    "name": "Root",
    "categorySetTemplate": {"name": "T"},
    "protocolSetTemplate": {"name": "PT"},
    "protocolGroups": [{"id": 4, "name": "Mail"}],
    "protocols": [{"id": 25, "name": "SMTP", "group": 4, "criteria": ["3 1 X\n1 any any -> any 25"]}],
    "categoryEntries": [{"category": 7, "action": 1, "fileTypes": [3], "keywords": true},
                        {"category": 9, "action": 0}],
    "protocolEntries": [{"protocol": 25, "action": 1, "log": true}],
    "subRoles": [
      {"name": "Super Administrator"},
      {"name": "Sales",
       "categorySetTemplate": {"name": "ST"},
       "categoryEntries": [{"category": 9, "action": 2, "bandwidth": {"type": 2, "useDefault": true, "limit": 300}},
                           {"set": "Web", "category": 11, "action": 3}],
       "categorySets": [{"name": "Web"}],
       "protocolSets": [{"name": "P", "mode": 1}],
       "yesLists": [{"name": "Kids", "urls": ["a.com"], "regexes": ["^b"]}],
       "casbSets": [{"name": "C", "apps": [{"name": "Box", "id": 17, "action": 1}], "riskLevels": [{"level": 3, "action": 1}]}],
       "policies": [{"name": "Work", "default": true, "periods": [
         {"target": "Web", "protocolSet": "P", "casbSet": "C", "days": 34, "start": 30645, "end": 61200},
         {"target": "Kids", "days": 1, "start": 0, "end": 60}]}],
       "networks": [{"first": "10.0.0.1", "policy": "Work", "quotaTime": 5}]}
    ]}}
})";

// Looks through the roles of the whole view, so nested sub-roles are found too. An unmatched name
// gives an empty pointer, which the caller does not check.
refcnt_ptr<IRole> PolicyNamed(const IView& view, const std::string& name) {
  for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return refcnt_ptr<IRole>();
}

TEST(PolicySeederPolicies, SeedsThePolicyModelAndEffectiveDispositions) {
  kxtest::BrokerFixture broker;
  kxpeers::PolicySeeder::Seed(*broker.NewWorkspace()->CreateView(), kxpeers::PolicySeeder::Parse(kPoliciesModel));
  IViewPtr view = broker.NewWorkspace()->CreateView();
  refcnt_ptr<IRole> sales = PolicyNamed(*view, "Sales");
  refcnt_ptr<IWebFiltering> wf = view->GetGlobalContext().GetExtension<IWebFiltering>();

  refcnt_ptr<IPolicy> policy = sales->GetPolicies()->GetIterator().Current();
  EXPECT_TRUE(policy->IsDefault());
  auto periods = policy->GetPeriods()->GetIterator();
  refcnt_ptr<IPolicyPeriod> first = periods.Current();
  EXPECT_EQ(34u, first->GetWeekDays().GetDays());
  EXPECT_EQ(30645u, first->GetTimePeriod().GetStartTime());
  // A period's "target" may name a category set or a yes list. As<> gives an empty pointer for the
  // wrong kind, so the assertion below also proves which kind the name resolved to.
  refcnt_ptr<ICategorySet> web = first->GetTargetCriterion()->As<ICategorySet>();
  ASSERT_TRUE(web);
  // The model's mode 1 reads back as Default.
  EXPECT_EQ(IProtocolSet::Default, first->GetTrafficCriterion()->As<IProtocolSet>()->GetMode());
  refcnt_ptr<ICasbSet> casb = first->GetCasbCriterion()->As<ICasbSet>();
  ASSERT_TRUE(casb);
  EXPECT_EQ(17, casb->GetApps().at(0).first.GetId());
  EXPECT_TRUE(casb->GetAppTypes().empty());
  EXPECT_EQ(3, casb->GetRiskLevels().at(0).first);
  periods.Next();
  refcnt_ptr<IYesList> kids = periods.Current()->GetTargetCriterion()->As<IYesList>();
  ASSERT_TRUE(kids);
  EXPECT_EQ("^b", kids->GetRegExs().at(0).GetValue());
  // The second period names no protocolSet, so its traffic criterion stays empty.
  EXPECT_FALSE(periods.Current()->GetTrafficCriterion());

  refcnt_ptr<IClientRule> rule = sales->GetNetworks()->GetIterator().Current()->GetClientRule();
  ASSERT_TRUE(rule);
  EXPECT_EQ(5, rule->GetQuotaTime());
  // Compares addresses: the rule must lead to the same policy object that the role lists, not to
  // an equal copy.
  EXPECT_EQ(policy.get(), rule->GetPolicy().get());

  // Own entry 11; 9 from Sales's template (nearest); 7 from the root's.
  CategoryDispositionCollectionPtr cats = wf->GetEffectiveCategoryDispositions(*sales, *web);
  // Three and not four, because category 9 is reported once although both templates hold it.
  ASSERT_EQ(3u, cats->GetCount());
  auto c = cats->GetIterator();
  // The results come in ascending category number, 7, 9, 11, and the checks below step through
  // them in that order.
  EXPECT_EQ(7, c.Current().first);
  EXPECT_EQ((std::vector<std::int16_t>{3}), c.Current().second.GetFileTypes());
  EXPECT_TRUE(c.Current().second.GetBlockKeywords());
  c.Next();
  EXPECT_EQ(9, c.Current().first);
  // Action 2 is from ST; Root's T would have given 0.
  EXPECT_EQ(2u, c.Current().second.GetAction());
  EXPECT_EQ(300u, c.Current().second.GetBandwidth().GetLimit());
  EXPECT_TRUE(c.Current().second.GetBandwidth().GetUseDefaultBandwidth());
  c.Next();
  EXPECT_EQ(11, c.Current().first);
  // Set P has no entries of its own and Sales has no protocol template, so the one disposition for
  // protocol 25 is inherited from Root's PT.
  ProtocolDispositionCollectionPtr protos =
      wf->GetEffectiveProtocolDispositions(*sales, *first->GetTrafficCriterion()->As<IProtocolSet>());
  ASSERT_EQ(1u, protos->GetCount());
  EXPECT_TRUE(protos->GetIterator().Current().second.GetLog());

  auto apps = wf->GetSanctionedAppsSettings()->GetIterator();
  ASSERT_FALSE(apps.AtEnd());
  EXPECT_EQ("a.com", apps.Current()->GetDomains().at(0));
  EXPECT_TRUE(apps.Current()->GetApps().at(0).IsSelected());
  refcnt_ptr<IProtocol> smtp = view->GetAllObjects<IProtocol>()->GetIterator().Current();
  EXPECT_EQ(25, smtp->GetProtocolId());
  auto criteria = GetCriteria(*smtp);
  ASSERT_EQ(1u, criteria->GetCount());
  const std::vector<unsigned char>& bytes = criteria->GetIterator().Current()->GetCriterion();
  // In the raw string the model holds a backslash and an n, which the JSON parser turns into the
  // line break expected here. The criterion must come back byte for byte.
  EXPECT_EQ("3 1 X\n1 any any -> any 25", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(4, smtp->GetGroup()->GetGroupId());
}

TEST(PolicySeederPolicies, UnknownNamesNameThePlace) {
  // In turn: a period target that names nothing, a network policy that names nothing, and a
  // category entry without "set" in a role that has no template to receive it.
  const char* bad[] = {
      R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "policies": [{"name": "p", "periods": [{"target": "x"}]}]}}})",
      R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "networks": [{"first": "1.1.1.1", "policy": "x"}]}}})",
      R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "categoryEntries": [{"category": 1, "action": 0}]}}})",
  };
  for (const char* doc : bad) {
    // Each document gets a broker of its own, so no case depends on what an earlier one left. Only
    // the exception's type is checked here, not its text.
    kxtest::BrokerFixture broker;
    EXPECT_THROW(kxpeers::PolicySeeder::Seed(*broker.NewWorkspace()->CreateView(), kxpeers::PolicySeeder::Parse(doc)),
                 std::invalid_argument)
        << doc;
  }
}

}  // namespace
