/*
 * Runs the real super agent against fake configuration services and a seeded broker model, and
 * checks what it leaves behind. Agents report their steps to a recorder in the fixture, which
 * turns creation, publication, init, shutdown and deletion into one list that tests can compare
 * with the expected orders. Other tests make the port service or the broker connection fail,
 * follow the ports from the ini file to the service, or count the log lines told during a broker
 * outage. The port service is not part of the fixture: each test that needs it creates one before
 * the super agent.
 */
#include "KxSuperAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BrokerFixture.h"
#include "CASBAgent.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "TestApplication.h"
#include "PortReservation.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxAgentProbe.h"
#include "KxBrokerAgent.h"
#include "KxBrokerTestSupport.h"
#include "KxCommException.h"
#include "KxHttpAgent.h"
#include "KxQrmServerPortConfigBase.h"
#include "KxQuotaAgent.h"
#include "KxRegistrationFactory.h"
#include "KxRoleAgent.h"
#include "Utilities.h"
#include "KxServiceTestSupport.h"
#include "KxUniqueID.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "Utilities.h"

namespace {

using kxtest::FakePortConfig;

typedef std::vector<std::string> Steps;

class KxSuperAgentTest : public ::testing::Test {
 protected:
  // Parameters and platform state outlive a single test, so they are reset before the model is
  // seeded. Each recorded step reads as step, space, agent, for example "create KxBrokerAgent".
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    SetInstallPath(m_dir.path());  // a service test before may have left its own
    m_fx.SeedMinimalModel();
    m_uid.SetQRMServerUID(L"uid-1");
    KxAgentProbe::SetRecorder([this](const std::string& agent, const std::string& step) {
      m_steps.push_back(step + " " + agent);
    });
  }
  void TearDown() override {
    // The recorder holds this fixture's pointer, so it must go before the fixture does.
    KxAgentProbe::SetRecorder(nullptr);
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Picks the agents of one step, in recorded order. The space is part of the match, so a longer
  // step name with the same beginning does not count: "init KxLogAgent" gives "KxLogAgent" for
  // "init".
  Steps Only(const std::string& step) const {
    Steps out;
    for (const std::string& s : m_steps) {
      if (s.compare(0, step.size() + 1, step + " ") == 0) out.push_back(s.substr(step.size() + 1));
    }
    return out;
  }

  kxtest::TempCwd m_dir;
  kxtest::BrokerFixture m_fx;
  // Members are built in declaration order and destroyed in reverse, so each fake must stand
  // before the service or slot that points to it.
  kxtest::FakeArbiterConfig m_arbiter{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_arbiterService{&m_arbiter};
  kxtest::ScriptedBlockMsgConfig m_blockMsg;
  kxtest::FakeService<KxBlockMsgConfigBase> m_blockMsgService{&m_blockMsg};
  // Only the recording fake lives here; without a FakeService around it, the super agent finds no
  // port service.
  FakePortConfig m_ports;
  KxUniqueID m_uid{"kestrion.ini"};
  kxtest::ScopedSingleton<KxUniqueID> m_uidSlot{&m_uid};
  Steps m_steps;
};

// One list serves creation, publication and init, since all three follow the same order.
const Steps kCreateOrder{"KxBrokerAgent", "CASBAgent",      "KxCategoryAgent", "KxKeywordAgent",
                         "KxLogAgent",    "KxPolicyAgent",  "KxQuotaAgent",    "KxStateAgent",
                         "KxCatEngineAgent", "KxHttpAgent", "KxRoleAgent"};
// Not the reverse of kCreateOrder: quota and state, for instance, stop in the order in which they
// were created. It holds for both shutdown and deletion.
const Steps kStopOrder{"KxRoleAgent",      "KxHttpAgent",   "KxQuotaAgent",  "KxStateAgent",
                       "CASBAgent",        "KxCatEngineAgent", "KxPolicyAgent", "KxLogAgent",
                       "KxKeywordAgent",   "KxCategoryAgent",  "KxBrokerAgent"};

TEST_F(KxSuperAgentTest, BuildsAndTearsDownTheAgentsInTheirOrders) {
  // The block-page server listens: a free port, held until the test ends
  // (the server binds beside the reservation), tests may run side by side.
  const kxtest::PortReservation reserved;
  const std::uint16_t httpPort = reserved.Port();
  kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"BlockPageServerPort", std::to_string(httpPort)}}}});
  kxtest::FakeService<KxQrmServerPortConfigBase> portService(&m_ports);
  // Held by pointer so that the test can destroy it midway and look at what remains.
  auto super = std::make_unique<KxSuperAgent>("qrmserver.ini");

  EXPECT_EQ(Only("create"), kCreateOrder);
  EXPECT_EQ(Only("setYourself"), kCreateOrder);
  EXPECT_EQ(Only("init"), kCreateOrder);
  // Every agent is published before the first init.
  std::size_t lastPublish = 0, firstInit = m_steps.size();
  // Finds the highest index of a publication and the lowest of an init. Comparing the two covers
  // every agent, where the separate lists above could not show that the passes do not interleave.
  for (std::size_t i = 0; i < m_steps.size(); ++i) {
    if (m_steps[i].rfind("setYourself", 0) == 0) lastPublish = i;
    if (m_steps[i].rfind("init", 0) == 0) firstInit = std::min(firstInit, i);
  }
  EXPECT_LT(lastPublish, firstInit);

  ASSERT_NE(KxQuotaAgent::itself(), nullptr);
  EXPECT_FALSE(KxQuotaAgent::itself()->RunsAsUnitTest());
  EXPECT_EQ(KxHttpAgent::itself()->GetRootPath(), "../BlockPages");
  EXPECT_EQ(&KxBrokerAgent::itself().GetViewLock(), &KxBrokerAgent::itself().GetViewLock());

  EXPECT_EQ(m_ports.Calls(), std::vector<std::string>{"SetServerPorts uid-1"});
  // The ini file sets only the block page port, so the other two values are the parameters'
  // defaults. The order is that in which the constructor fills the vector.
  const std::vector<KxQrmServerPortInfo_wt> expected{{KxQrmServerPortInfo_wt::DIAG, 0},
                                                     {KxQrmServerPortInfo_wt::HTTP, httpPort},
                                                     {KxQrmServerPortInfo_wt::DALT, 15868}};
  EXPECT_EQ(m_ports.m_ports, expected);
  KxRegistrationManager::Entry entry;
  EXPECT_TRUE(KxRegistrationFactory::getRegistrationManager(0)->Find("Ini Parameters", entry));

  // Drops the construction steps, so that the counts and positions below concern teardown alone.
  m_steps.clear();
  super.reset();
  EXPECT_EQ(Only("shutdown"), kStopOrder);
  EXPECT_EQ(Only("delete"), kStopOrder);
  // Eleven shutdowns and eleven deletions make 22 steps, so index 11 must be the first deletion.
  EXPECT_EQ(m_steps.size(), 2 * kStopOrder.size());
  EXPECT_LT(m_steps.front().find("shutdown"), std::string::npos);
  EXPECT_EQ(m_steps[kStopOrder.size()], "delete KxRoleAgent") << "every agent stops before any goes";
  EXPECT_EQ(KxRoleAgent::itself(), nullptr);
  EXPECT_EQ(CASBAgent::itself(), nullptr);
  // The broker's itself() returns a reference and so cannot answer null as the others do; it
  // throws once the agent is gone.
  EXPECT_THROW(KxBrokerAgent::itself(), kstr::InvalidState);
  EXPECT_FALSE(KxRegistrationFactory::getRegistrationManager(0)->Find("Ini Parameters", entry));
}

// Every loader of the service reloads after a reconnection; when the
// broker's database goes away meanwhile, each meets the outage. The agent's
// one record tells it, whoever meets it first: one line naming the cause,
// no line or event per loader. The next reconnection tells its end once.
TEST_F(KxSuperAgentTest, LoadersThatMeetTheBrokersOutageTellItThroughItsOneRecord) {
  kxtest::FakeClock clock(1000000);
  const kxtest::PortReservation reserved;
  kxtest::WriteIni("qrmserver.ini",
                   {{"KestrionServer", {{"BlockPageServerPort", std::to_string(reserved.Port())}}}});
  kxtest::FakeService<KxQrmServerPortConfigBase> portService(&m_ports);
  kxtest::TestApplication app;
  KxSuperAgent super("qrmserver.ini");
  KxBrokerAgent& agent = KxBrokerAgent::itself();
  // The outage record is reached through the class and not through this agent, so the test starts
  // it from a known state.
  KxBrokerAgent::Outage().Reset();

  using kstr::PolicyBroker::OutOfSyncException;
  // The text carries "NoDatabase", which the one expected line must name as the cause.
  const OutOfSyncException away(OutOfSyncException::ServerUnstable,
                                "ServerException(3): the policy broker answered GetVersionedObjects with NoDatabase");
  kxtest::LogCapture cap("", kstr::diag::LV_DEBUG);
  kxtest::EventLogCapture events;
  // The lines at `from` or above since the last call (events included).
  const auto told = [&](kstr::diag::KxLevel from) {
    std::vector<std::string> lines;
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      if (record.level >= from) lines.push_back(record.logger + ": " + record.text);
    }
    cap.Clear();
    return lines;
  };
  const auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };

  // A lost connection: the agent reconnects at once and reloads everything.
  // What such a reload writes of this test's model and services is left
  // out of what follows.
  const OutOfSyncException reset(OutOfSyncException::CommProblem, "connection reset");
  agent.OnException(reset);
  // This healthy reload is the baseline for both lines and event ids.
  const std::vector<std::string> usual = told(kstr::diag::LV_INFO);
  std::vector<KxErrorCode> usualEvents;
  for (const KxEventRecord& event : events.Events()) usualEvents.push_back(event.messageId);
  // Removes each line whose full text occurs in the baseline, however often it is repeated. A
  // repeated usual line therefore has to be counted separately.
  const auto unusual = [&](std::vector<std::string> lines) {
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& line) {
                                 return std::find(usual.begin(), usual.end(), line) != usual.end();
                               }),
                lines.end());
    return lines;
  };
  events.Clear();

  // Again, and every read of the broker meets its database away.
  clock.Advance(KxTimePeriod(0, 0, 0, 2));
  // Queues 100 failures for each of four read operations, 400 in all, so that repeated reads
  // within the reload keep failing.
  for (const char* operation : {"GetAllObjects", "GetObject", "ReadMember", "ReadExceptionRules"}) {
    for (int i = 0; i < 100; ++i) m_fx.ThrowOnNext(operation, away);
  }
  agent.OnException(reset);
  // Failures left in the queue would otherwise hit the recovery below.
  kstr::PolicyBroker::test::ClearFaults();
  const std::vector<std::string> during = unusual(told(kstr::diag::LV_INFO));
  // An assertion, because the next check reads the first element.
  ASSERT_EQ(during.size(), 1u) << joined(during);
  EXPECT_NE(during[0].find("NoDatabase"), std::string::npos) << during[0];
  // Events are compared by id: the outage may repeat ids seen in the baseline but add no new one.
  for (const KxEventRecord& event : events.Events()) {
    EXPECT_NE(std::find(usualEvents.begin(), usualEvents.end(), event.messageId), usualEvents.end())
        << std::hex << event.messageId;
  }
  EXPECT_TRUE(agent.IsNewWorkspaceNeeded());

  // The database back: the next ping reconnects, tells the end once, and
  // the reload after it says nothing more.
  clock.Advance(KxTimePeriod(0, 0, 0, 2));
  // An empty change collection carries no change of its own, so what follows comes from the
  // reconnection.
  agent.OnDataChange(kstr::PolicyBroker::ChangeRecordColConstPtr(new kstr::PolicyBroker::ChangeRecordCol({})));
  const std::vector<std::string> after = told(kstr::diag::LV_INFO);
  // Counted on the unfiltered lines, because the filter would hide a second copy of this line if
  // the baseline holds it.
  EXPECT_EQ(std::count(after.begin(), after.end(),
                       "FilteringService.BrokerAgent: Connected to Policy Broker " + m_fx.Host()),
            1)
      << joined(after);
  EXPECT_EQ(unusual(after), std::vector<std::string>{});
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
}

// No FakeService is made here, so sending the ports throws before CreateAgents is reached. That is
// why no step at all is recorded, and the lookup shows that the constructor's catch block removed
// the registration.
TEST_F(KxSuperAgentTest, NoPortConfigurationServiceMeansNoAgents) {
  try {
    KxSuperAgent super("qrmserver.ini");
    FAIL() << "built without the server-port configuration service";
  } catch (const KxCommException& e) {
    EXPECT_NE(std::string(e.what()).find("No Factory found for the specified Service"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(m_steps.empty());
  KxRegistrationManager::Entry entry;
  EXPECT_FALSE(KxRegistrationFactory::getRegistrationManager(0)->Find("Ini Parameters", entry));
}

TEST_F(KxSuperAgentTest, FailedBrokerConnectionLeavesNothingBehind) {
  kxtest::FakeService<KxQrmServerPortConfigBase> portService(&m_ports);
  // The failure comes while the first agent is being made or published, so the second is never
  // created.
  m_arbiter.m_infoStatus = 3;  // no connection record: no broker
  EXPECT_THROW(KxSuperAgent("qrmserver.ini"), kstr::InvalidState);
  EXPECT_EQ(Only("create"), Steps{"KxBrokerAgent"});
  KxRegistrationManager::Entry entry;
  EXPECT_FALSE(KxRegistrationFactory::getRegistrationManager(0)->Find("Ini Parameters", entry));
}

// Values from two ini sections must reach the service: KestrionServerPort 16000 arrives as the
// DALT entry at index 2, and the block page port as the HTTP entry at index 1.
TEST_F(KxSuperAgentTest, PortsFollowTheIniFile) {
  const kxtest::PortReservation reserved;
  const std::string httpPort = std::to_string(reserved.Port());
  kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"KestrionServerPort", "16000"}, {"BlockPageServerPort", httpPort}}},
                                     {"Diagnostics", {{"DiagServerPort", "16002"}}}});
  kxtest::FakeService<KxQrmServerPortConfigBase> portService(&m_ports);
  KxSuperAgent super("qrmserver.ini");
  // Guards the indexing below.
  ASSERT_EQ(m_ports.m_ports.size(), 3u);
  EXPECT_EQ(m_ports.m_ports[1].m_port, KxQRMSvrIniParameters::getHTTPServerPort());
  EXPECT_EQ(m_ports.m_ports[2].m_port, 16000);
}

}  // namespace
