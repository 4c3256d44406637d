/*
 * Seeds a small JSON policy model through PolicySeeder into a broker fixture, then reads the
 * objects back through a second workspace and compares them with the document. The model links its
 * parts by name: the role's rule points to one exception and the network to the other. A second,
 * separate fixture takes a document whose link has no target.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "BrokerFixture.h"
#include "ClearPassword.h"
#include "IClient.h"
#include "IPolicyException.h"
#include "IRole.h"
#include "IWebFiltering.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

// "allow" leaves out "block" and "enabled", so its expected Allow type comes from the default.
const char* kSeederExceptionsModel = R"({
  "webFiltering": {"name": "wf", "rootRole": {
    "name": "Root",
    "policyExceptions": [
      {"name": "allow", "urls": ["http://a/"], "regexes": ["x"], "securityOverride": true, "expiry": 2000000000},
      {"name": "refer", "block": true, "enabled": false, "referrer": {"urls": ["http://r/"]}}],
    "exceptionRules": [{"exception": "allow", "propagate": true, "canOverride": true}],
    "networks": [{"first": "10.0.0.1", "overridePassword": "pw", "accountOverride": 60, "exceptions": ["refer"]}]
  }}
})";

TEST(PolicySeederExceptions, SeedsExceptionsRulesAndOverrides) {
  kxtest::BrokerFixture broker;
  kxpeers::PolicySeeder::Seed(*broker.NewWorkspace()->CreateView(),
                              kxpeers::PolicySeeder::Parse(kSeederExceptionsModel));
  // A new workspace sees what Seed checked in, not objects pending in the seeding view.
  IViewPtr view = broker.NewWorkspace()->CreateView();
  // The checks below rely on iteration following document order: "allow", then "refer".
  auto it = view->GetAllObjects<IPolicyException>()->GetIterator();
  kstr::refcnt_ptr<IPolicyException> allow = it.Current();
  it.Next();
  kstr::refcnt_ptr<IPolicyException> refer = it.Current();
  EXPECT_EQ(IPolicyException::Allow, allow->GetType());
  EXPECT_TRUE(allow->IsSecurityOverride() && allow->HasExpiry());
  EXPECT_EQ(2000000000, allow->GetExpiry().Seconds());
  EXPECT_EQ("x", allow->GetRegex(0));
  EXPECT_EQ(IPolicyException::Block, refer->GetType());
  EXPECT_FALSE(refer->IsEnabled());
  // Counted over the whole view; only "refer" lists a referrer URL.
  EXPECT_EQ(1u, view->GetAllObjects<IReferrerUrl>()->GetCount());
  kstr::refcnt_ptr<IRole> root = view->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  // With both propagate and canOverride true, the flags must equal 3.
  EXPECT_EQ(3u, root->GetPolicyExceptionRules()->GetIterator().Current()->GetFlags());
  kstr::refcnt_ptr<INetwork> net = root->GetNetworks()->GetIterator().Current();
  EXPECT_EQ(kstr::MakePassword("pw"), net->GetClientRule()->GetOverridePassword());
  EXPECT_EQ(60u, net->GetClientRule()->GetAccountOverrideTimeout());
  EXPECT_EQ(refer->GetID(), net->GetPolicyExceptions()->GetIterator().Current()->GetID());

  // Seed needs an empty view, so the failing case gets its own broker.
  kxtest::BrokerFixture other;
  IViewPtr bad = other.NewWorkspace()->CreateView();
  // No exception called "none" is defined, so the rule's reference cannot be resolved.
  EXPECT_THROW(kxpeers::PolicySeeder::Seed(*bad, kxpeers::PolicySeeder::Parse(R"({"webFiltering": {"name": "w",
      "rootRole": {"name": "r", "exceptionRules": [{"exception": "none"}]}}})")),
               std::invalid_argument);
}

}  // namespace
