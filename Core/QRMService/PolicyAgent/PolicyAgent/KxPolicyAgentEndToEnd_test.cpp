// The policy agent with its real parts over a seeded policy model: policy
// set, HTTP policy cache, exception managers, block-server settings, role
// agent. Only the category agent and the remote clients are fakes.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "KxBlockEntry.h"
#include "KxBlockMap.h"
#include "KxConnectedBroker.h"
#include "KxHttpAgent.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxPolicyAgentKit.h"
#include "KxPolicyBlockInfo.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxServiceTestSupport.h"
#include "KxUserMap.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"

using namespace kstr::PolicyBroker::MXE;

namespace {

typedef KxDisposition D;

// 2026-12-14 is a Monday; 10:00:00 UTC.
constexpr std::time_t kEndToEndMonday = 1797120000 + 86400 + 10 * 3600;

// Each test runs the real decision path against one seeded role. The constructor builds from the
// data upwards: the model, the broker over it, the role agent, and last the policy agent.
class PolicyAgentEndToEndTest : public ::testing::Test {
 protected:
  PolicyAgentEndToEndTest() {
    // A role with a default policy whose category set blocks 66 all week,
    // and a permitting exception for one page, both for the role's network.
    kxtest::RoleBuilder::Exception openPage;
    openPage.name = "Open page";
    openPage.urls = {"http://blocked.example.test/open"};
    m_fx.Root()
        .Category(66, "Blocked here")
        .Category(67, "Allowed here")
        .SubRole("Staff");
    m_fx.Role("Staff")
        .CategorySet("Std")
        .CategoryEntry("Std", 66, CategoryDisposition(CategoryDisposition::Block, {}, false, {}))
        .Policy("Standard", true)
        .Period("Std", "", "", 0x7F, 0, 24 * 3600)
        .PolicyException(openPage)
        .Network("10.1.1.0", "10.1.1.255")
        .PolicyRule("Standard")
        .AssignException("Open page");
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    m_roles = std::make_unique<KxRoleAgent>();
    // HttpLookup calls KxRoleAgent::itself() without a null test, so the role agent has to be
    // published before the first lookup.
    m_roleSlot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(m_roles.get());

    m_categories.Define(66, 65535);
    m_categories.Define(67, 65535);
    kxtest::KitCategoryAgent::Answer blocked, allowed;
    blocked.numbers = {66};
    allowed.numbers = {67};
    m_categories.Script("http://blocked.example.test/page", blocked);
    m_categories.Script("http://allowed.example.test/page", allowed);
    // The open page gets the same category 66 as the blocked page, so a permit for it can come
    // only from the exception and not from the category set.
    m_categories.Script("http://blocked.example.test/open", blocked);

    // These hosts must differ from the ones the tests look up. checkSpecialCases permits the
    // agent's own servers before any policy is read, which would hide the decisions under test.
    KxQRMSvrIniParameters::setServerNamesForTests("bp.example.test", "dl.example.test", "info.example.test");
    m_resolver.Add("dl.example.test", {"192.0.2.7"});
    m_resolver.Add("info.example.test", {"192.0.2.8"});
    m_agent = std::make_unique<KxPolicyAgent>();
    m_agentSlot = std::make_unique<kxtest::ScopedSingleton<KxPolicyAgent>>(m_agent.get());
    m_agent->init();
    // The block map is a process-wide singleton, so entries left by an earlier test are dropped
    // before this one reads it.
    KxBlockMap::Itself().Clear();
  }
  // The agent is shut down while the services and the role agent are still there. Each slot is
  // reset before its object, so a slot never points at a destroyed agent. The maps and the ini
  // parameters outlive the fixture and have to be put back by hand.
  ~PolicyAgentEndToEndTest() override {
    m_agent->shutdown();
    m_agentSlot.reset();
    m_agent.reset();
    m_roleSlot.reset();
    m_roles.reset();
    m_broker.reset();
    KxBlockMap::Itself().Clear();
    KxOverrideUserMap::Itself().ResetForTests();
    KxUserMap::Itself().ResetForTests();
    KxQRMSvrIniParameters::restoreDefaults();
  }

  // Runs a GET with no generated categories, no codes and no referrer. The null connection makes
  // MarkAndTime read the clock, which is the fake one here. The user is a local object, so a path
  // changed during the lookup does not carry over to the next call.
  int Lookup(const std::string& text, KxDisposition& disp) {
    KxUrl url(text);
    KxUser user(L"WinNT://corp/ann");
    return m_agent->HttpLookup(url, user, m_source, KxPolicyAgent::GET, disp, {}, {}, std::string(), nullptr);
  }

  // Members are initialised in order of declaration, so being first makes the reset run before any
  // fake or service is built. The comma expression merely gives the call an int to initialise.
  int m_reset = (kxtest::ResetPlatform(), 0);
  kxtest::ScopedTimeZone m_zone{"UTC"};
  kxtest::FakeClock m_clock{kEndToEndMonday};
  // Each fake is declared before the service or slot that takes its address, and so is destroyed
  // after it.
  kxtest::AcceptingPolicyConfiguration m_policyConfig;
  kxtest::FakeService<KxPolicyConfigurationBase> m_policyConfigService{&m_policyConfig};
  kxtest::ScriptedBlockMsgConfig m_blockMsg;
  kxtest::FakeService<KxBlockMsgConfigBase> m_blockMsgService{&m_blockMsg};
  kxtest::FakePolicyService m_policy;
  kxtest::FakeService<KxPolicyServiceBase> m_policyService{&m_policy};
  kxtest::ScriptedTransId m_transId;
  kxtest::FakeService<KxTransIdServiceBase> m_transIdService{&m_transId};
  kxtest::BrokerFixture m_fx;
  kxnettest::ScopedResolver m_resolver;
  kxtest::KitCategoryAgent m_categories;
  kxtest::ScopedSingleton<KxCategoryAgent> m_categorySlot{&m_categories};
  kxtest::KitStateAgent m_state;
  kxtest::ScopedSingleton<KxStateAgent> m_stateSlot{&m_state};
  kxtest::KitCasbAgent m_casb;
  kxtest::ScopedSingleton<CASBAgent> m_casbSlot{&m_casb};
  kxtest::KitQuotaAgent m_quota;
  kxtest::ScopedSingleton<KxQuotaAgent> m_quotaSlot{&m_quota};
  KxHttpAgent m_http{std::string()};
  kxtest::ScopedSingleton<KxHttpAgent> m_httpSlot{&m_http};
  // These stay empty until the constructor body has seeded the model in m_fx.
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  std::unique_ptr<KxRoleAgent> m_roles;
  std::unique_ptr<kxtest::ScopedSingleton<KxRoleAgent>> m_roleSlot;
  std::unique_ptr<KxPolicyAgent> m_agent;
  std::unique_ptr<kxtest::ScopedSingleton<KxPolicyAgent>> m_agentSlot;
  const KxInetAddress m_source{"10.1.1.1"};
};

TEST_F(PolicyAgentEndToEndTest, TheDefaultPolicyBlocksItsCategory) {
  KxDisposition blocked;
  EXPECT_EQ(KxPolicyAgent::LOOKUP_OK, Lookup("http://blocked.example.test/page", blocked));
  EXPECT_TRUE(blocked.m_blockRequest);
  EXPECT_EQ(D::CATEGORY_BLOCKED, blocked.m_loggingDisposition);
  EXPECT_EQ(66, blocked.m_blockCategory.getNumber());
  // The default policy of the role: "role-<role id>**Default".
  EXPECT_TRUE(std::regex_match(blocked.m_policyDetail, std::regex("role-[1-9][0-9]*\\*\\*Default")))
      << blocked.m_policyDetail;
  // The prefix ends right before the session number, so the rest of the response starts with
  // digits and stoul stops at the first character that is not one.
  const std::string prefix = "HTTP/1.0 302 Moved\r\nLocation: http://bp.example.test:15871/cgi-bin/blockpage.cgi?kx-session=";
  ASSERT_EQ(0u, blocked.m_responseData.find(prefix)) << blocked.m_responseData;
  const unsigned long id = std::stoul(blocked.m_responseData.substr(prefix.size()));
  // The number in the redirect must lead back to the stored block, with the same URL and logging
  // code as the decision itself.
  const auto entry = KxBlockMap::Itself().GetBlockEntry(id);
  ASSERT_TRUE(entry.Get());
  EXPECT_EQ("http://blocked.example.test/page", entry->GetUrl());
  EXPECT_EQ(D::CATEGORY_BLOCKED, entry->GetDisposition().m_loggingDisposition);

  KxDisposition allowed;
  Lookup("http://allowed.example.test/page", allowed);
  EXPECT_FALSE(allowed.m_blockRequest);
  EXPECT_EQ(D::CATEGORY_NOT_BLOCKED, allowed.m_loggingDisposition);
  EXPECT_TRUE(allowed.m_responseData.empty());
}

// The exception's name replaces the policy name as the detail, and no redirect is made although
// the page's category is blocked.
TEST_F(PolicyAgentEndToEndTest, AnExceptionPermitsABlockedPage) {
  KxDisposition disp;
  Lookup("http://blocked.example.test/open", disp);
  EXPECT_FALSE(disp.m_blockRequest);
  EXPECT_EQ(D::PERMITTED_BY_POLICY_EXCEPTION, disp.m_loggingDisposition);
  EXPECT_EQ("Open page", disp.m_policyDetail);
  EXPECT_TRUE(disp.m_responseData.empty());
}

TEST_F(PolicyAgentEndToEndTest, BlockInfoAndCategoryQueryUseThePolicy) {
  const KxUser user(L"WinNT://corp/ann");
  KxPolicyBlockInfo info;
  m_agent->getPolicyBlockInfo(user, m_source, info);
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_NETWORK, info.GetTargetType());
  ASSERT_EQ(1u, info.GetTargets().size());
  EXPECT_EQ(L"10.1.1.0 to 10.1.1.255", info.GetTargets()[0].targetName);
  KxDisposition disp;
  Lookup("http://blocked.example.test/page", disp);
  // Both roads must name the same policy: the detail written by a lookup and the one reported for
  // the network target.
  EXPECT_EQ(makeWideString(disp.m_policyDetail), info.GetTargets()[0].policyName);

  std::vector<cKXCategory> blocked = {m_categories.createCategory(66, 0)};
  std::vector<cKXCategory> allowed = {m_categories.createCategory(67, 0)};
  EXPECT_TRUE(m_agent->areCategoriesBlocked(user, m_source, blocked));
  EXPECT_FALSE(m_agent->areCategoriesBlocked(user, m_source, allowed));
}

}  // namespace
