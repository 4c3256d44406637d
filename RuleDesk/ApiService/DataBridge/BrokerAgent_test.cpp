/*
 * Drives one BrokerAgent at a time, or several side by side, against a fixture broker, a fake
 * configuration service and, where pacing matters, a clock the test moves. Most tests call
 * OnException and OnDataChange themselves, so reconnections and callbacks have finished when the
 * call returns and the log can be compared exactly; one lets the client library's own thread do
 * it. Failures are injected by arming a fault on a named library call just before the step that
 * should meet it. The outage record belongs to the process, not to an agent, so it has to be reset
 * between tests.
 */
#include "BrokerAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "ChangeRecord.h"
#include "DataBridgeExceptions.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "ICategory.h"
#include "IVersionedObject.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "ResetPlatform.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

namespace {

// Serves both as the logger name for captures and as the name under which the agent's counters are
// inspected.
const char* const kAgentLog = "RuleDesk.DataBridge.BrokerAgent";

// The process's record of the broker's outage, as a test starts.
kxtest::ResetHook s_outageReset("RuleDesk.BrokerOutage", [] { BrokerAgent::Outage().Reset(); });

// Brokers with a lower priority number are tried first: of 3, 0 and 1 the order is 0, 1, 3.
BrokerInstance_wt Broker(const std::string& host, uint16_t port, uint16_t priority) {
  BrokerInstance_wt b;
  b.host = makeWideString(host);
  b.port = port;
  b.priority = priority;
  return b;
}

// Records its runs; reads the view the way the bridge's callbacks do.
class Reloader {
 public:
  // Keeps references only, so the agent and the log must outlive it. The agent in turn holds a
  // plain pointer to it once registered, so it must be deregistered before it is destroyed.
  Reloader(BrokerAgent& agent, const std::string& name, std::vector<std::string>& log)
      : m_agent(agent), m_name(name), m_log(log) {}
  // Takes the view lock itself, which relies on the agent having released it before it runs
  // callbacks.
  void Reload() {
    kstr::Lock<kstr::Mutex> lock(m_agent.GetViewLock());
    // Throws when the role cannot be fetched, so a name reaches the log only after a read of the
    // view that worked.
    m_agent.GetRootRole();
    m_log.push_back(m_name);
    ++m_runs;
  }
  BrokerAgent& m_agent;
  std::string m_name;
  std::vector<std::string>& m_log;
  // Atomic because one test polls it while the reload runs on the notification thread; the log has
  // no such protection and is read only where the callbacks ran on the test's own thread.
  std::atomic<int> m_runs{0};
};

class BrokerAgentTest : public ::testing::Test {
 protected:
  // Seeds one built-in category (10) and one added through the API (1899). The difference matters
  // later: an edit of the first must not trigger a reload, an edit of the second must.
  void SetUp() override {
    kxtest::ResetPlatform();
    m_fx.Root().Category(10, "Sport").Category(1899, "Custom A").AddedByApi(1899);
    m_fx.CommitSeed();
  }
  // A fault that no call used up would otherwise strike in the next test.
  void TearDown() override { test::ClearFaults(); }

  // Returns, in log order, what follows `what` in the lines that contain it. With kConnecting that
  // is the host, so the result is the sequence of brokers tried.
  static std::vector<std::string> Attempts(const kxtest::LogCapture& cap, const std::string& what) {
    std::vector<std::string> hosts;
    for (const std::string& line : cap.Lines(kAgentLog)) {
      std::string::size_type at = line.find(what);
      if (at != std::string::npos) hosts.push_back(line.substr(at + what.size()));
    }
    return hosts;
  }
  // Translates a category's external number into its object ID, which is what change records
  // carry. It reads through a workspace of its own, so the view of the agent under test is not
  // moved.
  std::uint32_t CategoryObject(std::int32_t number) {
    IViewPtr v = m_fx.NewWorkspace()->CreateView(IWorkspace::LatestView);
    for (auto it = v->GetAllObjects<MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == number) return it.Current()->GetID().m_ID;
    }
    throw std::invalid_argument("no category");
  }
  // Under the view lock: the agent's notification thread moves the view on.
  static std::uint32_t ViewId(BrokerAgent& agent) {
    kstr::Lock<kstr::Mutex> lock(agent.GetViewLock());
    return agent.GetView()->GetID();
  }
  // An empty list is useful too: it makes a notification without changes, enough to set off a
  // pending reconnection.
  static ChangeRecordColConstPtr Records(const std::vector<ChangeRecord>& records) {
    return ChangeRecordColConstPtr(new ChangeRecordCol(records));
  }

  // The order of these three members matters: the configuration is built on the fixture and the
  // service on the configuration, and destruction runs the other way round.
  kxtest::BrokerFixture m_fx;
  kxtest::FakeArbiterConfig m_config{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_service{&m_config};
};

// The dash and capital C keep "Reconnecting to Arbiter Service" lines from matching.
const char* const kConnecting = "DataBridge::BrokerAgent - Connecting to Arbiter Service ";

// Covers the choice between the configured broker list and the single broker of the connection
// record. The record is the fallback when the list is empty or unreadable, and the only source for
// a writing agent.
TEST_F(BrokerAgentTest, FindsTheBrokerToConnectTo) {
  struct Case {
    const char* name;
    bool writeRequired;
    // Nonzero makes the read of the list fail; Init is still expected to succeed.
    int listStatus;
    BrokerPriorityList_wt brokers;
    std::vector<std::string> attempts;
  };
  // The only host that answers. In the first case it is listed first but has priority 3, so the
  // two unreachable ones must be tried before it.
  const std::string host = m_fx.Host();
  const Case cases[] = {
      {"by priority", false, 0,
       {Broker(host, m_fx.Port(), 3), Broker("nobroker-a", 1, 0), Broker("nobroker-b", 2, 1)},
       {"nobroker-a", "nobroker-b", host}},
      {"empty list", false, 0, {}, {host}},
      {"unreadable list", false, 5, {Broker("nobroker-a", 1, 1)}, {host}},
      {"writing agent", true, 0, {Broker("nobroker-a", 1, 1)}, {host}},
  };
  for (const Case& c : cases) {
    m_config.m_brokers = c.brokers;
    m_config.m_listStatus = c.listStatus;
    // The fake configuration is shared by the cases, so its read count starts again for each.
    m_config.m_listReads = 0;
    // Starts before the agent is constructed, so that an attempt made by the constructor would be
    // seen.
    kxtest::LogCapture cap(kAgentLog, kstr::diag::LV_DEBUG);
    BrokerAgent agent(c.writeRequired, false);
    EXPECT_TRUE(Attempts(cap, kConnecting).empty()) << "the constructor does not connect";
    agent.Init();
    EXPECT_EQ(Attempts(cap, kConnecting), c.attempts) << c.name;
    // A writing agent must not even ask for the list: 0 reads against 1.
    EXPECT_EQ(m_config.m_listReads, c.writeRequired ? 0 : 1) << c.name;
    EXPECT_EQ(cap.Has(LV_ERROR, "Failed to retrieve Policy Broker list"), c.listStatus != 0) << c.name;
    EXPECT_TRUE(cap.Has(LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " + host)) << c.name;
    EXPECT_TRUE(agent.GetView()) << c.name;
    EXPECT_EQ(agent.GetSARole()->GetName(), "Super Administrator");
    // Connecting uses the password, so no captured line, debug level included, may contain it.
    for (const std::string& line : cap.Lines()) {
      EXPECT_EQ(line.find(kxtest::BrokerFixture::kPassword), std::string::npos) << line;
    }
  }
}

// Two ways for Init to fail: a broker that does not answer within the wait time, and a
// configuration service that returns an error status for the connection record.
TEST_F(BrokerAgentTest, InitFailsWithConnectionError) {
  kxtest::FakeClock clock(1000000);
  // waitTime 0: one asynchronous attempt per instance.
  m_config.m_info.waitTime = 0;
  std::atomic<int> attempts{0};
  // Two faults for one expected attempt: if the agent tried again, the second would count it and
  // the check for 1 below would fail.
  for (int i = 0; i < 2; ++i) {
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      // Moves the clock past the wait time of 0 during the attempt, so the creator gives up
      // instead of trying again.
      clock.Advance(KxTimePeriod(0, 0, 0, 1));
      throw OutOfSyncException(OutOfSyncException::CommProblem, "refused");
    });
  }
  {
    BrokerAgent agent(false, true);
    kxtest::LogCapture cap(kAgentLog, kstr::diag::LV_DEBUG);
    try {
      agent.Init();
      FAIL() << "connected";
    } catch (const DataBridgeExceptions::ConnectionError& e) {
      // The cause named: here the one broker's attempt that ran out of time.
      const std::string text = e.what();
      // rfind with position 0 matches only at the start, so this checks the prefix of the message.
      EXPECT_EQ(text.rfind("Error thrown in ConnectOM(): the policy broker at ", 0), 0u) << text;
      EXPECT_NE(text.find(" did not answer in time"), std::string::npos) << text;
      EXPECT_EQ(e.code(), 503);
    }
    EXPECT_EQ(attempts, 1);
    // Told once, through the outage record; the lines that pass it on are
    // debug.
    EXPECT_TRUE(cap.Has(LV_ERROR, "DataBridge::BrokerAgent - Failed to create workspace: the policy broker at "));
    EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG,
                        "ConnectionError thrown when initializing Broker Agent: Error thrown in ConnectOM()"));
    // The same failure must not appear twice at error level: once told by the outage record, it is
    // passed on at debug level only.
    EXPECT_FALSE(cap.Has(LV_ERROR, "ConnectionError thrown when initializing Broker Agent"));
    EXPECT_TRUE(agent.GetWorkspace().get() == nullptr) << "a pending reconnection does not throw";
  }
  // Removes the fault left over from the loop, so that the next failure comes from the
  // configuration status alone.
  test::ClearFaults();

  m_config.m_infoStatus = 7;
  BrokerAgent agent(false, false);
  kxtest::LogCapture cap(kAgentLog, kstr::diag::LV_DEBUG);
  EXPECT_THROW(agent.Init(), DataBridgeExceptions::ConnectionError);
  EXPECT_TRUE(cap.Has(LV_ERROR, "Failed to retrieve Policy Broker connection info"));
}

// Follows the exceptions from their log texts through the counters to the reconnection that an
// out-of-sync one leaves pending.
TEST_F(BrokerAgentTest, HandleExceptionCountsAndClassifies) {
  BrokerAgent agent(false, false);
  agent.Init();
  kxtest::LogCapture cap(kAgentLog, kstr::diag::LV_DEBUG);
  agent.HandleException(std::runtime_error("plain"));
  EXPECT_TRUE(cap.Has(LV_ERROR, "KxBrokerAgent::HandleException - "));
  EXPECT_TRUE(cap.Has(LV_ERROR, " in File = BrokerAgent.cpp at line "));

  // Each pair is type and object ID; a checkout failure must log a line for each object still
  // referring to it.
  std::vector<IPersistentObject::ID> failed{IPersistentObject::ID(7, 70), IPersistentObject::ID(9, 90)};
  agent.HandleException(IVersionedObject::CheckoutFailure("busy", "alice", "", "", false, false, failed));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Object is currently being edited by alice"));
  EXPECT_TRUE(cap.Has(LV_ERROR, " Object still referenced by Type = 7  ObjectID = 70"));
  EXPECT_TRUE(cap.Has(LV_ERROR, " Object still referenced by Type = 9  ObjectID = 90"));
  // The rows also fix which reason wins when several apply. A named user comes before the flags,
  // as in the second row, where both flags are set as well; the first flag comes before the
  // second, as in the third row.
  const struct {
    IVersionedObject::CheckoutFailure failure;
    const char* text;
  } checkouts[] = {
      {{"x", "", "bob", "", false, false, {}}, "Object is currently being deleted by bob"},
      {{"x", "", "", "carol", true, true, {}}, "Object is currently being referenced by carol"},
      {{"x", "", "", "", true, true, {}}, "Object is referenced and cannot be deleted"},
      {{"x", "", "", "", false, true, {}}, "Object has been modified since it was retrieved"},
      {{"x", "", "", "", false, false, {}}, "Unknown invalid operation"},
  };
  for (const auto& c : checkouts) {
    agent.HandleException(c.failure);
    EXPECT_TRUE(cap.Has(LV_ERROR, c.text)) << c.text;
  }
  agent.HandleException(IVersionedObject::AddFailure("x", true, false));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Add Failure: Out Of External IDs"));
  agent.HandleException(IVersionedObject::AddFailure("x", false, true));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Add Failure: Duplicate External ID"));

  // Out of sync: the old view is still handed out, without throwing.
  IViewPtr before = agent.GetView();
  agent.HandleException(OutOfSyncException(OutOfSyncException::ServerProblem, "gone"));
  EXPECT_EQ(agent.GetView().get(), before.get());
  // Ten calls in all: one plain exception, six checkout failures, two add failures and one
  // out-of-sync. The checkout and add failures make up the 8 invalid operations.
  kstr::diag::KxInspector::Values expected{
      {"TotalExceptionCount", "10"}, {"OutOfSyncExceptionCount", "1"}, {"InvalidExceptionCount", "8"}};
  EXPECT_EQ(kxtest::Inspect(kAgentLog), expected);

  // The next notification reconnects, and every callback runs at once.
  std::vector<std::string> log;
  Reloader creds(agent, "creds", log), data(agent, "data", log);
  // Registered in the opposite order to the expected runs: the UpdateOrder value decides, not the
  // order of registration.
  agent.RegisterForUpdate(&data, &Reloader::Reload, 54, UpdateOrder::Categories);
  agent.RegisterForUpdate(&creds, &Reloader::Reload, 91, UpdateOrder::ApiCredentials);
  cap.Clear();
  // Carries no change records, so what runs here is due to the pending reconnection alone. After
  // it the callbacks all run, since changes may have been missed meanwhile.
  agent.OnDataChange(Records({}));
  // The out-of-sync exception was told: the reconnection is not, its end is.
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "DataBridge::BrokerAgent - Reconnecting to Arbiter Service " + m_fx.Host()));
  EXPECT_TRUE(cap.Has(LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " + m_fx.Host()));
  EXPECT_NE(agent.GetView().get(), before.get());
  EXPECT_EQ(log, (std::vector<std::string>{"creds", "data"}));
  // The reloaders are declared after the agent and so destroyed before it; the agent must not keep
  // pointers to them.
  agent.DeregisterForUpdate(&data, &Reloader::Reload, 54);
  agent.DeregisterForUpdate(&creds, &Reloader::Reload, 91);
}

// Unlike HandleException, which only leaves a reconnection pending, OnException with an
// out-of-sync exception reconnects and reloads before it returns.
TEST_F(BrokerAgentTest, OutOfSyncNotificationReconnectsAndReloadsAtOnce) {
  BrokerAgent agent(false, false);
  agent.Init();
  std::vector<std::string> log;
  Reloader creds(agent, "creds", log), data(agent, "data", log);
  agent.RegisterForUpdate(&data, &Reloader::Reload, BrokerNotify::TypeList_t{54, 89, 90}, UpdateOrder::Categories);
  agent.RegisterForUpdate(&creds, &Reloader::Reload, 91, UpdateOrder::ApiCredentials);
  IViewPtr before = agent.GetView();

  // An ordinary exception is counted but neither reconnects nor runs callbacks.
  agent.OnException(std::runtime_error("hiccup"));
  EXPECT_TRUE(log.empty());
  kxtest::LogCapture cap(kAgentLog, LV_INFO);
  agent.OnException(OutOfSyncException(OutOfSyncException::CommProblem, "lost"));
  EXPECT_TRUE(cap.Has(LV_INFO, "DataBridge::BrokerAgent - Reconnecting to Arbiter Service " + m_fx.Host()));
  EXPECT_NE(agent.GetView().get(), before.get());
  EXPECT_EQ(log, (std::vector<std::string>{"creds", "data"})) << "no waiting for another change";
  log.clear();
  agent.OnDataChange(Records({}));
  EXPECT_TRUE(log.empty()) << "the full reload ran once";
  // Entry 0 is the total count: the ordinary exception and the out-of-sync one.
  EXPECT_EQ(kxtest::Inspect(kAgentLog)[0].second, "2");
  agent.DeregisterForUpdate(&data, &Reloader::Reload, BrokerNotify::TypeList_t{54, 89, 90});
  agent.DeregisterForUpdate(&creds, &Reloader::Reload, 91);
}

// The broker's database away for ten minutes, a ping failing every 2 s:
// reconnections after 1, 2, 4, then every 8 s; the log tells the first
// failure and one a minute; a ping answered again reconnects at once and
// tells the end once.
TEST_F(BrokerAgentTest, AnOutageIsTriedWithABoundedBackOffAndToldOnceAMinute) {
  kxtest::FakeClock clock(1000000);
  BrokerAgent agent(false, false);
  agent.Init();
  const OutOfSyncException lost(OutOfSyncException::ServerUnstable, "NoDatabase");
  int attempts = 0;
  kxtest::LogCapture cap(kAgentLog, LV_INFO);
  for (int ping = 0; ping < 300; ++ping) {
    // Armed for every ping, though most pings fall within the back-off and make no attempt; the
    // unused fault is cleared after the call.
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      throw lost;
    });
    agent.OnException(lost);
    test::ClearFaults();
    clock.Advance(KxTimePeriod(0, 0, 0, 2));
  }
  // 300 pings at 2 s are 600 s. One attempt per 8 s would be 75, and the shorter waits at the
  // start add a few.
  EXPECT_GE(attempts, 70);
  EXPECT_LE(attempts, 80);
  const std::vector<std::string> told = cap.Lines(kAgentLog);
  // One line for the first reconnection and ten for the failure, one for each of the ten minutes.
  ASSERT_EQ(11u, told.size());
  EXPECT_EQ("DataBridge::BrokerAgent - Reconnecting to Arbiter Service " + m_fx.Host(), told[0]);
  const std::string cause = "DataBridge::BrokerAgent - Cannot reconnect to the policy broker: the policy broker at " +
                            m_fx.Host() + ":" + std::to_string(m_fx.Port()) + ": OutOfSyncException(1): NoDatabase";
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_EQ(0u, told[i].find(cause)) << told[i];
  EXPECT_TRUE(cap.Has(LV_ERROR, "; RuleDesk keeps its data and tries again after 1 s"));

  cap.Clear();
  agent.OnDataChange(Records({}));
  // Compares the whole log at info level, so a second "Connected" line or one announcing the
  // reconnection would fail the test.
  EXPECT_EQ(cap.Lines(kAgentLog),
            (std::vector<std::string>{"DataBridge::BrokerAgent - Connected to Arbiter Service " + m_fx.Host()}));
}

// Ten minutes of requests during an outage, one every 5 s, each with an
// agent of its own whose connection fails (the cause alternating between a
// refused connection and the broker's database), and another caller's
// broker call failing beside them: one record tells it, the opening failure
// and a few lines a minute, and each request still tries the broker.
TEST_F(BrokerAgentTest, RequestsThatMeetAnOutageTellItThroughTheOneRecord) {
  kxtest::FakeClock clock(1000000);
  BrokerAgent longLived(false, false);
  longLived.Init();
  const OutOfSyncException refused(OutOfSyncException::CommProblem, "Connection refused");
  const OutOfSyncException noDatabase(OutOfSyncException::ServerUnstable, "NoDatabase");
  kxtest::LogCapture cap(kAgentLog, kstr::diag::LV_DEBUG);
  int attempts = 0;
  // 120 requests 5 s apart make the 600 s.
  for (int request = 0; request < 120; ++request) {
    const OutOfSyncException& cause = request % 2 == 0 ? refused : noDatabase;
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      throw cause;
    });
    // Destroyed at the end of each pass, so no two requests' agents are alive together and none is
    // held back; hence the 120 attempts expected below.
    BrokerAgent agent(true, false, true);
    try {
      agent.Init();
      ADD_FAILURE() << "connected";
    } catch (const DataBridgeExceptions::ConnectionError& e) {
      EXPECT_TRUE(e.Quiet()) << e.what();
      EXPECT_NE(std::string(e.what()).find(cause.what()), std::string::npos) << e.what();
    }
    test::ClearFaults();
    // Reports the opposite cause to the one the request has just met, so the cause changes within
    // a pass too. Such changes must not each earn a line.
    if (request % 3 == 0) longLived.HandleException(request % 2 == 0 ? noDatabase : refused);
    clock.Advance(KxTimePeriod(0, 0, 0, 5));
  }
  EXPECT_EQ(attempts, 120);
  std::vector<std::string> told;
  std::size_t info = 0;
  for (const kstr::diag::LogRecord& record : cap.Records()) {
    if (record.level >= kstr::diag::LV_WARN) told.push_back(record.text);
    if (record.level == kstr::diag::LV_INFO) ++info;
  }
  // The opening failure and the first change of cause, then at most a line
  // and a change a minute; at info level only the first attempt's lines.
  EXPECT_LE(told.size(), 2u + 2u * 10u);
  EXPECT_LE(info, 2u);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(0u, told[0].find("DataBridge::BrokerAgent - Failed to create workspace: the policy broker at " + m_fx.Host()))
      << told[0];
  EXPECT_TRUE(BrokerAgent::Outage().Open());

  // A request's agent that connects ends it, telling its end.
  cap.Clear();
  BrokerAgent back(true, false, true);
  back.Init();
  EXPECT_FALSE(BrokerAgent::Outage().Open());
  EXPECT_TRUE(cap.Has(LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " + m_fx.Host()));
}

// While an outage is open, a request's agent does not wait for the broker
// beside another request's agent that may be waiting already: it fails at
// once, quietly, naming the last failure. Alone, it tries.
TEST_F(BrokerAgentTest, DuringAnOutageARequestDoesNotWaitBesideAnother) {
  const OutOfSyncException hung(OutOfSyncException::CommProblem, "no answer from the policy broker within 30 s");
  int attempts = 0;
  // A fault serves one attempt, so it is armed again before each step that may try the broker.
  const auto arm = [&] {
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      throw hung;
    });
  };
  arm();
  {
    BrokerAgent first(true, false, true);
    EXPECT_THROW(first.Init(), DataBridgeExceptions::ConnectionError);
  }
  ASSERT_TRUE(BrokerAgent::Outage().Open());
  ASSERT_EQ(attempts, 1);

  arm();
  // Never calls Init: being alive is enough for it to count as a request that may be waiting.
  auto waiting = std::make_unique<BrokerAgent>(true, false, true);
  {
    BrokerAgent next(true, false, true);
    try {
      next.Init();
      FAIL() << "connected";
    } catch (const DataBridgeExceptions::ConnectionError& e) {
      EXPECT_TRUE(e.Quiet());
      EXPECT_EQ(e.code(), 503);
      // This agent made no attempt, so the text can only come from the outage record.
      EXPECT_NE(std::string(e.what()).find("no answer from the policy broker within 30 s"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(attempts, 1) << "not tried beside a request that may be waiting";
  // The long-lived agent is no request's: it is not held back.
  {
    BrokerAgent longLived(false, false);
    EXPECT_THROW(longLived.Init(), DataBridgeExceptions::ConnectionError);
  }
  // Uses the fault the held-back request left armed, which confirms that it never reached the
  // broker.
  EXPECT_EQ(attempts, 2);

  // With this agent gone the next request is the only one alive and may try, although the outage
  // is still open.
  waiting.reset();
  arm();
  {
    BrokerAgent alone(true, false, true);
    EXPECT_THROW(alone.Init(), DataBridgeExceptions::ConnectionError);
  }
  EXPECT_EQ(attempts, 3);
  test::ClearFaults();
  BrokerAgent back(true, false, true);
  back.Init();
  EXPECT_FALSE(BrokerAgent::Outage().Open());
}

// Checks which records run which callbacks, and that the view moves to the latest even when none
// run. The data reloader listens to types 54, 89 and 90, the credentials one to 91.
TEST_F(BrokerAgentTest, ChangeRecordsMarkTheirCallbacksAndTheViewFollows) {
  BrokerAgent agent(false, false);
  agent.Init();
  std::vector<std::string> log;
  Reloader creds(agent, "creds", log), data(agent, "data", log);
  agent.RegisterForUpdate(&data, &Reloader::Reload, BrokerNotify::TypeList_t{54, 89, 90}, UpdateOrder::Categories);
  agent.RegisterForUpdate(&creds, &Reloader::Reload, 91, UpdateOrder::ApiCredentials);
  const std::uint32_t sport = CategoryObject(10), custom = CategoryObject(1899);

  // Returns the number of the view its commit created, which the change records need.
  auto rename = [&](std::int32_t number, const std::string& name) {
    return m_fx.Commit([&](IView& v) {
      for (auto it = v.GetAllObjects<MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetExternalID() == number) {
          it.Current()->SetLocName(kstr::LocString(kstr::LangID(), name));
        }
      }
    });
  };
  struct Case {
    const char* name;
    // Built only once the commit is made, because the records must carry its view number; the
    // second argument is the number the agent's view had before.
    std::function<std::vector<ChangeRecord>(std::uint32_t newView, std::uint32_t oldView)> records;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"records of old views mark nothing",
       [&](std::uint32_t, std::uint32_t old) {
         // These two would mark both callbacks in a new view; only the view number, already
         // handled, holds them back.
         return std::vector<ChangeRecord>{ChangeRecord(ChangeRecord::Edited, old, IPersistentObject::ID(91, 1)),
                                          ChangeRecord(ChangeRecord::Edited, old, IPersistentObject::ID(54, custom))};
       },
       {}},
      {"an edited built-in category marks nothing",
       [&](std::uint32_t v, std::uint32_t) {
         return std::vector<ChangeRecord>{ChangeRecord(ChangeRecord::Edited, v, IPersistentObject::ID(54, sport))};
       },
       {}},
      {"an edited API category marks the data",
       [&](std::uint32_t v, std::uint32_t) {
         return std::vector<ChangeRecord>{ChangeRecord(ChangeRecord::Edited, v, IPersistentObject::ID(54, custom))};
       },
       {"data"}},
      {"credentials and custom URLs",
       [&](std::uint32_t v, std::uint32_t) {
         return std::vector<ChangeRecord>{ChangeRecord(ChangeRecord::Added, v, IPersistentObject::ID(89, 5)),
                                          ChangeRecord(ChangeRecord::Edited, v, IPersistentObject::ID(91, 6))};
       },
       {"creds", "data"}},
  };
  for (const Case& c : cases) {
    log.clear();
    const std::uint32_t old = ViewId(agent);
    // Commits a real change in each case, so there is a newer view to follow whatever the records
    // say.
    const std::uint32_t v = rename(10, std::string("Sport ") + c.name);
    agent.OnDataChange(Records(c.records(v, old)));
    EXPECT_EQ(log, c.runs) << c.name;
    EXPECT_EQ(ViewId(agent), v) << c.name << ": the view follows";
    kstr::Lock<kstr::Mutex> lock(agent.GetViewLock());
    EXPECT_EQ(agent.GetView()->GetObject<MXE::ICategory>(sport)->GetName(), std::string("Sport ") + c.name);
  }

  // A commit of this process advances the view past another writer's change
  // whose records are still on their way: they still mark their callbacks.
  log.clear();
  // Here the agent's view already has the number `elsewhere` when the record arrives. Comparing
  // the record with the view's own number would drop it; the last handled number is still lower,
  // so it counts.
  const std::uint32_t elsewhere = rename(10, "Sport renamed elsewhere");
  {
    kstr::Lock<kstr::Mutex> lock(agent.GetViewLock());
    agent.GetView()->Advance(IWorkspace::LatestView);  // as CommitTransaction does
  }
  agent.OnDataChange(Records({ChangeRecord(ChangeRecord::Edited, elsewhere, IPersistentObject::ID(91, 6))}));
  EXPECT_EQ(log, std::vector<std::string>{"creds"});

  // A deleted API category is read in the view where it still exists.
  log.clear();
  // The record is dated with the view in which the category is already gone. Whether it was added
  // through the API can only be read before the agent's view advances.
  const std::uint32_t v = m_fx.Commit([&](IView& view) { view.GetObject<MXE::ICategory>(custom)->Delete(); });
  agent.OnDataChange(Records({ChangeRecord(ChangeRecord::Deleted, v, IPersistentObject::ID(54, custom))}));
  EXPECT_EQ(log, std::vector<std::string>{"data"});
  EXPECT_EQ(ViewId(agent), v);

  // A failing advance makes the next notification reconnect.
  log.clear();
  // The record's callback still runs when the advance fails. That gives the first "creds" in the
  // final log; the reconnection at the next notification adds "creds" and "data".
  m_fx.ThrowOnNext<OutOfSyncException>("Advance");
  const std::uint32_t v2 = rename(10, "Sport again");
  agent.OnDataChange(Records({ChangeRecord(ChangeRecord::Edited, v2, IPersistentObject::ID(91, 6))}));
  // Entry 1 is the out-of-sync count.
  EXPECT_EQ(kxtest::Inspect(kAgentLog)[1].second, "1");
  kxtest::LogCapture cap(kAgentLog, LV_INFO);
  agent.OnDataChange(Records({}));
  EXPECT_TRUE(cap.Has(LV_INFO, "DataBridge::BrokerAgent - Connected to Arbiter Service " + m_fx.Host()));
  EXPECT_EQ(log, (std::vector<std::string>{"creds", "creds", "data"}));
  agent.DeregisterForUpdate(&data, &Reloader::Reload, BrokerNotify::TypeList_t{54, 89, 90});
  agent.DeregisterForUpdate(&creds, &Reloader::Reload, 91);
}

// A failure seen by the notification thread itself: the reconnection runs on
// the thread of the workspace it replaces, which cannot join itself there.
// Shutdown joins it as well as the new one's: a program may end without
// destroying its agent.
TEST_F(BrokerAgentTest, ReconnectsFromItsOwnNotificationThread) {
  // A baseline, so threads left by anything earlier do not affect the comparison at the end.
  const int threads = test::UnjoinedSubscriptionThreads();
  auto agent = std::make_unique<BrokerAgent>(false, false);
  agent->Init();
  std::vector<std::string> log;
  Reloader creds(*agent, "creds", log);
  agent->RegisterForUpdate(&creds, &Reloader::Reload, 91, UpdateOrder::ApiCredentials);
  // Keeps the replaced workspace alive, so the new one cannot share its address.
  IWorkspacePtr first = agent->GetWorkspace();
  test::ArmFault("Ping", [] { throw OutOfSyncException(OutOfSyncException::CommProblem, "ping lost"); });
  first->FlushNotifications();
  // Waits up to 500 times 10 ms, 5 s in all, for the reconnection on the other thread, and stops
  // at the first run.
  for (int i = 0; i < 500 && creds.m_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(creds.m_runs, 1);
  {
    // The notification thread replaces the workspace under this lock.
    kstr::Lock<kstr::Mutex> lock(agent->GetViewLock());
    EXPECT_NE(agent->GetWorkspace().get(), first.get());
  }
  // Leaves the agent as the holder that must deal with the replaced workspace and its thread.
  first.reset();
  agent->DeregisterForUpdate(&creds, &Reloader::Reload, 91);
  agent->Shutdown();
  // Checked before the agent is destroyed, so the joining must be Shutdown's work, not the
  // destructor's.
  EXPECT_EQ(threads, test::UnjoinedSubscriptionThreads());
  agent.reset();
}

// Stands outside the fixture class because the seed there gives the root role a sub-role; this
// broker gets a root role with none.
TEST(BrokerAgentModel, GetSARoleWithoutSubRoles) {
  kxtest::ResetPlatform();
  kxtest::BrokerFixture fx;
  fx.Commit([](IView& v) {
    MXE::AddWebFiltering(v, kstr::LocString(kstr::LangID(), "WF"))
        ->AddRootRole(kstr::LocString(kstr::LangID(), "Root"));
  });
  kxtest::FakeArbiterConfig config(fx);
  kxtest::FakeService<KxArbiterConfigBase> service(&config);
  BrokerAgent agent(true, false);
  agent.Init();
  // The root role is there, so the failure below comes from the step to its first sub-role.
  EXPECT_TRUE(agent.GetRootRole());
  try {
    agent.GetSARole();
    FAIL();
  } catch (const DataBridgeExceptions::DataFetchError& e) {
    EXPECT_STREQ(e.what(), "Failed to get SA Role");
  }
}

}  // namespace
