/*
 * Checks policy exceptions from two sides. One seeded broker is first read back through a view,
 * covering the exceptions, their referrer URLs, the role's rules and the network's client rule.
 * The same workspace is also subscribed to changes, and commits made through the fixture must then
 * be reported under the type of the object a reader looks at. The recorder is emptied between the
 * commits, so each case is judged on its own reports.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "BrokerFixture.h"
#include "ClearPassword.h"
#include "IClient.h"
#include "IPolicyException.h"
#include "IRole.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// Collects the type numbers from change reports. Reports arrive on the workspace's background
// thread while the test thread calls Take, hence the mutex around the set.
class PeoTypes : public IWorkspace::INotify {
 public:
  // Errors are not recorded; a report that never came shows up as a failed count in the test.
  void OnException(const std::exception&) override {}
  void OnDataChange(ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = changes->GetIterator(); !it.AtEnd(); it.Next()) m_types.insert(it.Current().GetObjectID().m_Type);
  }
  std::set<int> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<int> out;
    // Swapping under the lock reads and empties the set in one step, so no report can fall between
    // the two.
    out.swap(m_types);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::set<int> m_types;
};

// Returns a null pointer when no exception has the name, which callers can test. An exception
// seeded without a name has no value to compare and is passed over.
refcnt_ptr<IPolicyException> PeoNamed(const IView& v, const std::string& name) {
  for (auto it = v.GetAllObjects<IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return refcnt_ptr<IPolicyException>();
}

TEST(PolicyExceptionObjectsTest, ReadBackAndChangesReportTheReadersTypes) {
  kxtest::BrokerFixture fx;
  fx.Root()
      .PolicyException({.name = "e", .block = true, .urls = {"http://a/", "http://b/"}, .regexs = {"x"},
                        .securityOverride = true, .expiry = kstr::SysTime(1000, 5), .referrer = true,
                        .referrerUrls = {"http://r/"}, .referrerRegexs = {"q"}})
      .PolicyException({.urls = {"http://n/"}})
      .ExceptionRule("e", 3)
      .Network("10.0.0.1", "10.0.0.9")
      .AssignException("e")
      .OverridePassword("secret")
      .AccountOverride(30);
  fx.CommitSeed();
  IWorkspacePtr ws = fx.NewWorkspace();
  PeoTypes rec;
  ws->Subscribe(true, rec);
  {
    IViewPtr v = ws->CreateView(IWorkspace::LatestView);
    refcnt_ptr<IPolicyException> e = PeoNamed(*v, "e");
    ASSERT_TRUE(e);
    EXPECT_EQ(IPolicyException::Block, e->GetType());
    EXPECT_TRUE(e->IsEnabled() && e->IsSecurityOverride() && e->HasExpiry());
    EXPECT_EQ(kstr::SysTime(1000, 5), e->GetExpiry());
    EXPECT_EQ(2u, e->GetUrlCount());
    EXPECT_EQ("http://b/", e->GetUrl(1));
    // Two URLs were seeded, so 0 and 1 are the valid indexes and 2 is the first one past the end.
    EXPECT_THROW(e->GetUrl(2), IllegalOperation);
    EXPECT_EQ("x", e->GetRegex(0));
    EXPECT_TRUE(e->GetOwner()->As<IRole>());
    std::size_t unnamed = 0;
    for (auto it = v->GetAllObjects<IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
      unnamed += !it.Current()->GetName().has_value();
    }
    EXPECT_EQ(1u, unnamed);
    auto refs = v->GetAllObjects<IReferrerUrl>()->GetIterator();
    ASSERT_FALSE(refs.AtEnd());
    EXPECT_EQ(e->GetID(), refs.Current()->GetPolicyException()->GetID());
    EXPECT_EQ("http://r/", refs.Current()->GetUrl(0));
    EXPECT_EQ("q", refs.Current()->GetRegex(0));
    refcnt_ptr<IRole> root = v->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    PolicyExceptionRuleCollectionPtr ruleList = root->GetPolicyExceptionRules();
    auto rules = ruleList->GetIterator();
    ASSERT_FALSE(rules.AtEnd());
    EXPECT_EQ(3u, rules.Current()->GetFlags());
    EXPECT_TRUE(rules.Current()->Has(IPolicyExceptionRule::CanOverride));
    refcnt_ptr<INetwork> net = root->GetNetworks()->GetIterator().Current();
    EXPECT_EQ(1u, net->GetPolicyExceptions()->GetCount());
    refcnt_ptr<IClientRule> rule = net->GetClientRule();
    ASSERT_TRUE(rule);
    EXPECT_EQ(kstr::MakePassword("secret"), rule->GetOverridePassword());
    EXPECT_TRUE(rule->GetAccountOverride());
    EXPECT_EQ(30u, rule->GetAccountOverrideTimeout());
  }
  // Flush before emptying the recorder, or a report still on its way could be counted for the
  // first case.
  ws->FlushNotifications();
  rec.Take();

  struct Case {
    const char* what;
    std::function<void(IView&)> change;
    // The type of the object that holds the edited part: a referrer URL is reported as its policy
    // exception, a rule as its role, a client rule as its network.
    int expected;
  } cases[] = {
      {"referrer", [](IView& v) { v.GetAllObjects<IReferrerUrl>()->GetIterator().Current()->SetUrls({"http://s/"}); },
       kPolicyExceptionType},
      {"rule",
       [](IView& v) {
         AddPolicyExceptionRule(*v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole(), *PeoNamed(v, "e"),
                                0);
       },
       kRoleType},
      {"client rule",
       [](IView& v) {
         SetClientRuleOverridePassword(
             *v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole()->GetNetworks()->GetIterator().Current(),
             kstr::MakePassword("other"));
       },
       kNetworkType},
  };
  for (const Case& c : cases) {
    fx.Commit(c.change);
    ws->FlushNotifications();
    // Taking the set also clears it for the next case. Other types reported by the same commit do
    // not fail the check.
    EXPECT_EQ(1u, rec.Take().count(c.expected)) << c.what;
  }
  // Ends the background thread while rec still exists: rec is declared after ws and so is
  // destroyed before it.
  ws->CleanupBackgroundThread();
}

}  // namespace
