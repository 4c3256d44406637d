/*
 * Checks the broker-loaded quota data against a policy built in a fixture. Each test describes
 * roles, clients, networks or settings in m_fx, connects, and then constructs the data object,
 * whose constructor does the first loads. Later changes go through Commit, and Flush on the
 * connected broker has them reloaded before the test looks again. The configuration key serves as
 * a load counter: it starts at 1 and each successful load adds 1.
 */
#include "KxQuotaData_Broker.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "IClient.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IView.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxQuotaAgent.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_ERROR;

namespace {

const char kInterval[] = "QRMServer/Global/Quota/Interval";
const char kDefault[] = "QRMServer/Global/Quota/DefaultTime";

std::string Text(KxQuotaData& data) {
  std::ostringstream os;
  data.PrintData(os);
  return os.str();
}

short UserMinutes(KxQuotaData& data, const wchar_t* path) {
  // Left unset on purpose of the call below: the lookup writes both values even when the user is
  // not configured.
  std::uint32_t key;
  short minutes;
  data.getConfigQuotaTime(KxUser(path), key, minutes);
  return minutes;
}

// Returns -1 when the agent's inspection does not list the counter. Tests compare the count before
// and after, so earlier exceptions do not matter.
int Exceptions() {
  for (const auto& kv : kxtest::Inspect("FilteringService.BrokerAgent"))
    if (kv.first == "TotalExceptionCount") return std::stoi(kv.second);
  return -1;
}

class QuotaBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  // An armed fault would otherwise stay in force for the next test.
  void TearDown() override { test::ClearFaults(); }
  // Kept out of SetUp so that a test can fill m_fx before the broker connects.
  void Connect() { m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx); }

  kxtest::BrokerFixture m_fx;
  // Declared after m_fx, which it is built on, so it is destroyed first.
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
};

TEST_F(QuotaBrokerTest, NoClientsGiveEmptyTablesAndTheKeyMovesOn) {
  m_fx.Root();
  Connect();
  KxQuotaData_Broker data(nullptr);
  // 1 at the start plus one each for the directory, network and settings loads, even though none
  // of them found anything.
  EXPECT_EQ(data.getCurrentConfigKey(), 4u);  // three loads
  EXPECT_EQ(Text(data),
            "intervalTime: 10\ndefaultTime: 60\n\n4\nUsers:\n  numConfigured0\n\nGroups:\n  numConfigured0\n\n"
            "Domains:\n  numConfigured0\n\nwkstaNetWorks:\n  numConfigured0\n\n");
  EXPECT_EQ(data.getCurDefaultTimeVer(), 1u);  // no default-time setting read
}

TEST_F(QuotaBrokerTest, ClientsAndTheirRules) {
  // Covers the branches of the loads: a 0-minute user, a user with no rule, an account value of 7
  // that fits no table, and single addresses around a range that holds them.
  m_fx.Root()
      .User("LDAP://dc=corp,dc=com/cn=ann").QuotaRule(30)
      .User("LDAP://dc=corp,dc=com/cn=zero").QuotaRule(0)
      .User("LDAP://dc=corp,dc=com/cn=norule")
      .Group("LDAP://dc=corp,dc=com/cn=Staff").QuotaRule(45)
      .Domain("LDAP://dc=corp,dc=com").QuotaRule(50)
      .DirectoryObject(7, "LDAP://dc=corp,dc=com/cn=odd").QuotaRule(5)
      .Network("10.0.0.0", "10.0.0.255").QuotaRule(120)
      .Network("10.0.0.1", "10.0.0.1").QuotaRule(11)
      .Network("10.0.0.9", "10.0.0.9").QuotaRule(0)
      .Network("10.0.0.2", "10.0.0.2").QuotaRule(12)
      .SubRole("Sales");
  // Both paths differ from the first role's only in case, so they hit the same keys and the values
  // 90 and 1 are discarded.
  m_fx.Role("Sales").User("LDAP://dc=corp,dc=com/cn=ANN").QuotaRule(90).Group("LDAP://dc=corp,dc=com/cn=staff").QuotaRule(1);
  Connect();
  KxQuotaData_Broker data(nullptr);
  EXPECT_EQ(UserMinutes(data, L"LDAP://dc=corp,dc=com/cn=ann"), 30);  // the first role's
  EXPECT_EQ(UserMinutes(data, L"LDAP://dc=corp,dc=com/cn=zero"), 0);
  EXPECT_EQ(UserMinutes(data, L"LDAP://dc=corp,dc=com/cn=norule"), -1);
  std::uint32_t key;
  short minutes;
  data.getConfigQuotaTime(KxWString(L"ldap://dc=corp,dc=com/cn=staff"), key, minutes);
  EXPECT_EQ(minutes, 45);
  data.getConfigQuotaTime(KxDirectoryPath(L"LDAP://dc=corp,dc=com"), key, minutes);
  EXPECT_EQ(minutes, 50);
  const std::string text = Text(data);
  // Two users remain, ann and zero: norule has no rule, and the second role's ANN is the same key
  // as ann.
  EXPECT_NE(text.find("Users:\n  numConfigured2\n"), std::string::npos);
  // Single addresses first, the later one first; the 0-minute one is not kept.
  EXPECT_NE(text.find("wkstaNetWorks:\n  numConfigured3\n"
                      "    From: 10.0.0.2 to 10.0.0.2 Quota time: 12\n"
                      "    From: 10.0.0.1 to 10.0.0.1 Quota time: 11\n"
                      "    From: 10.0.0.0 to 10.0.0.255 Quota time: 120\n"),
            std::string::npos)
      << text;
  // Its own entry had 0 minutes and was left out, so the surrounding range with 120 answers.
  data.getConfigQuotaTime(KxInetAddress("10.0.0.9"), key, minutes);
  EXPECT_EQ(minutes, 120);
}

// A load never waits on DNS: a network given by name is skipped.
TEST_F(QuotaBrokerTest, NetworkTextsAreNeverResolved) {
  kxnettest::ScopedResolver resolver;
  // The name does have an address here, so a load that resolved it would show up both in the
  // lookup count and as 20 minutes for 10.5.0.1.
  resolver.Add("office.example.test", {"10.5.0.1"});
  m_fx.Root()
      .Network("office.example.test", "office.example.test").QuotaRule(20)
      .Network("10.0.0.1", "10.0.0.1").QuotaRule(11);
  Connect();
  kxtest::LogCapture log("FilteringService.Quota");
  KxQuotaData_Broker data(nullptr);
  EXPECT_EQ(resolver.Lookups("office.example.test"), 0u);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN,
                      "Network office.example.test - office.example.test is not numeric: its quota skipped"));
  std::uint32_t key;
  short minutes;
  data.getConfigQuotaTime(KxInetAddress("10.5.0.1"), key, minutes);
  EXPECT_EQ(minutes, -1);
  // The skipped network does not end the load; the numeric one after it is still stored.
  data.getConfigQuotaTime(KxInetAddress("10.0.0.1"), key, minutes);
  EXPECT_EQ(minutes, 11);
}

TEST_F(QuotaBrokerTest, SettingsKeepTheirLow16Bits) {
  m_fx.Root().Setting(kInterval, kstr::Any::FromUnit(40000)).Setting(kDefault, kstr::Any::FromUnit(70000));
  Connect();
  KxQuotaData_Broker data(nullptr);
  // 40000 - 65536 = -25536, because the 16 bits are read as signed.
  EXPECT_EQ(data.getConfigIntervalTime(), -25536);
  // 70000 - 65536 = 4464, which fits a short and stays positive.
  EXPECT_EQ(data.getConfigDefaultTime(), 4464);
  EXPECT_EQ(data.getCurDefaultTimeVer(), 2u);
  data.LoadOtherObjects();  // unchanged value: the version still moves on
  EXPECT_EQ(data.getCurDefaultTimeVer(), 3u);
}

TEST_F(QuotaBrokerTest, DefaultTimeOfTheWrongKindEndsTheLoad) {
  // The interval comes first and is stored before the text value makes the load throw, so this
  // pins down that the settings load is not all or nothing.
  m_fx.Root().Setting(kInterval, kstr::Any::FromUnit(25)).Setting(kDefault, kstr::Any::FromText("sixty"));
  Connect();
  kxtest::LogCapture log;
  const int before = Exceptions();
  KxQuotaData_Broker data(nullptr);
  EXPECT_TRUE(log.Has(LV_ERROR, "KxBrokerAgent::OnException - "));
  EXPECT_EQ(Exceptions(), before + 1);
  EXPECT_EQ(data.getConfigIntervalTime(), 25);  // found before the failure
  EXPECT_EQ(data.getConfigDefaultTime(), 60);
  // Start value 1 plus the directory and network loads; the exception comes before the settings
  // load moves the key.
  EXPECT_EQ(data.getCurrentConfigKey(), 3u);  // the third load did not move it
}

TEST_F(QuotaBrokerTest, BrokerFailureMidLoadKeepsEverything) {
  m_fx.Root().User("LDAP://dc=x/cn=a").QuotaRule(30).User("LDAP://dc=x/cn=b").QuotaRule(40);
  Connect();
  KxQuotaData_Broker data(nullptr);
  const std::string before = Text(data);
  m_fx.Commit([](IView& view) {
    for (auto it = view.GetAllObjects<IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next())
      SetClientRule(*it.Current(), 99);
  });
  m_broker->Flush();  // reloads: now 99 each
  const std::string reloaded = Text(data);
  // Shows that the commit really led to a reload, so the comparison at the end is made against
  // newer data than the constructor's.
  EXPECT_NE(reloaded, before);
  test::ArmFault("ReadMember", [] {});
  m_fx.ThrowOnNext("ReadMember", std::runtime_error("broker hiccup"));
  data.LoadDirObjects();
  // The text includes the configuration key, so equality shows that neither the tables nor the key
  // moved.
  EXPECT_EQ(Text(data), reloaded);
}

TEST_F(QuotaBrokerTest, ChangesReloadOnlyTheirPart) {
  m_fx.Root().User("LDAP://dc=x/cn=a").QuotaRule(30).Network("10.0.0.1", "10.0.0.1").QuotaRule(5).Setting(
      kInterval, kstr::Any::FromUnit(15));
  Connect();
  KxQuotaData_Broker data(nullptr);
  std::uint32_t key = data.getCurrentConfigKey();
  m_fx.Commit([](IView& view) {
    for (auto it = view.GetAllObjects<IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next())
      SetClientRule(*it.Current(), 31);
  });
  m_broker->Flush();
  EXPECT_EQ(UserMinutes(data, L"LDAP://dc=x/cn=a"), 31);
  // Exactly one step: a reload of the networks or settings as well would have moved the key
  // further.
  EXPECT_EQ(data.getCurrentConfigKey(), key + 1);
  m_fx.Commit([](IView& view) {
    for (auto it = view.GetAllObjects<INetwork>()->GetIterator(); !it.AtEnd(); it.Next())
      SetClientRule(*it.Current(), 6);
  });
  m_broker->Flush();
  std::uint32_t k;
  short minutes;
  data.getConfigQuotaTime(KxInetAddress("10.0.0.1"), k, minutes);
  EXPECT_EQ(minutes, 6);
  EXPECT_EQ(data.getCurrentConfigKey(), key + 2);
  m_fx.Commit([](IView& view) {
    auto settings = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings()->GetSettings();
    // Sets every setting in the policy, which here is just the interval.
    for (auto it = settings->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->SetValue(kstr::Any::FromUnit(20));
  });
  m_broker->Flush();
  EXPECT_EQ(data.getConfigIntervalTime(), 20);
  EXPECT_EQ(data.getCurrentConfigKey(), key + 3);
}

TEST_F(QuotaBrokerTest, TheServiceAgentLoadsFromTheBrokerAtConstruction) {
  m_fx.Root().User("LDAP://dc=x/cn=a").QuotaRule(30);
  Connect();
  // With false the agent takes its configuration from the broker, so the user's 30 minutes must be
  // there with no further call.
  KxQuotaAgent agent(false);
  EXPECT_FALSE(agent.RunsAsUnitTest());
  EXPECT_EQ(UserMinutes(*agent.m_quotaConfigData, L"LDAP://dc=x/cn=a"), 30);
}

}  // namespace
