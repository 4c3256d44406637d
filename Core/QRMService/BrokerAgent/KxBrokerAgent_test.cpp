/*
 * Drives the policy broker agent against a broker fixture and a fake configuration service, and
 * judges it by its log lines, inspection values, view and reload order. The fake service supplies
 * the connection record and the broker list. Faults armed by call name make a connection attempt,
 * a ping or a view update fail. A fake clock and a replaceable pause stand in for real waiting, so
 * minutes of back-off run at once. Most cases call the notification entry points directly on the
 * test's thread; one lets the workspace's own thread deliver the failure. Faults, pause, clock and
 * outage record outlive an agent, so the tests have to put them back between cases.
 */
#include "KxBrokerAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "CommException.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "IVersionedObject.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "KxBROVLEPassword.h"
#include "KxServiceImpl.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "ResetPlatform.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

namespace {

using kxtest::FakeArbiterConfig;

// The process's record of the broker's outage, as a test starts.
kxtest::ResetHook s_outageReset("FilteringService.BrokerOutage", [] { KxBrokerAgent::Outage().Reset(); });

// Builds one entry of the configuration service's broker list. A lower priority number is tried
// earlier, whatever the entry's place in the list.
BrokerInstance_wt Broker(const std::string& host, uint16_t port, uint16_t priority) {
  BrokerInstance_wt b;
  b.host = makeWideString(host);
  b.port = port;
  b.priority = priority;
  return b;
}

// Records reloads; reads the view the way the loaders do.
class Reloader {
 public:
  // Keeps a reference to the caller's log, so several reloaders can share one vector and show the
  // order in which they ran. The vector must outlive them.
  explicit Reloader(const std::string& name, std::vector<std::string>& log) : m_name(name), m_log(log) {}
  // Goes through the published agent, so a test must call setYourself() before a notification can
  // reach this callback. Reading the root role under the view lock also shows that the agent has
  // released that lock, or lets the same thread take it again, by the time callbacks run.
  void Reload() {
    kstr::Lock<kstr::Mutex> lock(KxBrokerAgent::itself().GetViewLock());
    KxBrokerAgent::itself().GetKestrionRole();
    m_log.push_back(m_name);
    ++m_runs;
  }
  std::string m_name;
  std::vector<std::string>& m_log;
  // Atomic because one test polls it while the callback runs on the notification thread.
  std::atomic<int> m_runs{0};
};

// Gives each test a fresh platform, a broker seeded with a minimal model and a registered
// configuration service. Agents are created in the tests themselves, since the way of connecting
// is what many of them vary.
class KxBrokerAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    m_fx.SeedMinimalModel();
  }
  // Armed faults and the pause are static state, and their lambdas capture locals of the test by
  // reference. Left in place, they would fire in a later test on variables that no longer exist.
  void TearDown() override {
    test::ClearFaults();
    KxBrokerAgent::SetPauseForTesting(nullptr);
  }

  // Hosts named in "Connecting to Broker Server" lines, in order.
  static std::vector<std::string> Attempts(const kxtest::LogCapture& cap, const std::string& what) {
    // Collects what follows the marker text in each matching line, so the marker must end just
    // before the host. Lines without it are skipped, and no match gives an empty vector.
    std::vector<std::string> hosts;
    for (const std::string& line : cap.Lines("FilteringService.BrokerAgent")) {
      std::string::size_type at = line.find(what);
      if (at != std::string::npos) hosts.push_back(line.substr(at + what.size()));
    }
    return hosts;
  }

  std::string Where() const { return m_fx.Host() + ":" + std::to_string(m_fx.Port()); }
  // The inspection's "BrokerConnection" value.
  static std::string Connection() {
    // Looks the value up by key and not by position. The fallback text differs from any expected
    // state, so a missing value fails a comparison visibly.
    for (const auto& [key, value] : kxtest::Inspect("FilteringService.BrokerAgent")) {
      if (key == "BrokerConnection") return value;
    }
    return "<none>";
  }

  kxtest::BrokerFixture m_fx;
  // Declaration order matters here: the configuration is built from the broker fixture and the
  // service holds a pointer to the configuration. Destruction runs the other way, so the service
  // goes first.
  FakeArbiterConfig m_config{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_service{&m_config};
};

// Ends with a blank so that Attempts() returns the bare host name.
const char* const kConnecting = "BrokerAgent: Connecting to Broker Server ";

// The list is given out of order, with the live broker at priority 3. The agent must therefore try
// priorities 1 and 2, connect at 3 and never reach "nobroker-c" at 4.
TEST_F(KxBrokerAgentTest, TriesBrokersByPriorityUntilOneAnswers) {
  m_config.m_brokers = {Broker(m_fx.Host(), m_fx.Port(), 3), Broker("nobroker-a", 1, 1),
                        Broker("nobroker-b", 2, 2), Broker("nobroker-c", 4, 4)};
  kxtest::LogCapture cap("FilteringService.BrokerAgent", kstr::diag::LV_DEBUG);
  KxBrokerAgent agent(false, false);
  EXPECT_EQ(Attempts(cap, kConnecting), (std::vector<std::string>{"nobroker-a", "nobroker-b", m_fx.Host()}));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "BrokerAgent: Connected to Broker Server " + m_fx.Host()));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
  EXPECT_TRUE(agent.GetView());
  EXPECT_EQ(kxtest::Inspect("FilteringService.BrokerAgent")[0].second, "2");  // two failed brokers
  // The capture is at debug level, so this also covers the most detailed lines: the broker
  // password must not appear in any of them.
  for (const std::string& line : cap.Lines()) {
    EXPECT_EQ(line.find(kxtest::BrokerFixture::kPassword), std::string::npos) << line;
  }
}

// Covers the three ways in which the list does not decide the broker: it is empty, reading it
// returns a non-zero status, or the caller needs a writable broker. In the last two the list names
// an unreachable host, so using it by mistake would show up in the attempts.
TEST_F(KxBrokerAgentTest, OneAttemptOnTheRecordsBrokerWithoutAUsableList) {
  struct Case {
    const char* name;
    bool writeRequired;
    int listStatus;
    BrokerPriorityList_wt brokers;
  };
  const Case cases[] = {
      {"empty list", false, 0, {}},
      {"unreadable list", false, 5, {Broker("nobroker-a", 1, 1)}},
      {"write required", true, 0, {Broker("nobroker-a", 1, 1)}},
  };
  for (const Case& c : cases) {
    m_config.m_brokers = c.brokers;
    m_config.m_listStatus = c.listStatus;
    // The configuration is shared by all cases, so the read count starts again at zero for each
    // one.
    m_config.m_listReads = 0;
    kxtest::LogCapture cap("FilteringService.BrokerAgent", kstr::diag::LV_DEBUG);
    KxBrokerAgent agent(c.writeRequired, false);
    EXPECT_EQ(Attempts(cap, kConnecting), std::vector<std::string>{m_fx.Host()}) << c.name;
    // With writeRequired the list is not even asked for; otherwise it is read once, including when
    // that read fails.
    EXPECT_EQ(m_config.m_listReads, c.writeRequired ? 0 : 1) << c.name;
    EXPECT_EQ(cap.Has(LV_ERROR, "Failed to get Broker List"), c.listStatus != 0) << c.name;
  }
}

TEST_F(KxBrokerAgentTest, ConstructionFailsWhenNoBrokerAnswers) {
  // Spoils the host in the connection record itself, so the single attempt made from the record
  // has nothing to reach.
  m_config.m_info.host = L"nobroker-a";
  EXPECT_THROW(KxBrokerAgent(false, false), kstr::InvalidState);

  // A non-zero status makes the connection record unreadable. The agent then has no host to try,
  // which is why no "Connecting" line may appear below.
  m_config.m_infoStatus = 7;
  kxtest::LogCapture cap("FilteringService.BrokerAgent", kstr::diag::LV_DEBUG);
  try {
    KxBrokerAgent agent(false, false);
    FAIL() << "connected without a connection record";
  } catch (const kstr::InvalidState& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to connect to Broker Server"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(cap.Has(LV_ERROR, "Failed to connect to BrokerConfig Proxy"));
  EXPECT_TRUE(Attempts(cap, kConnecting).empty());
}

// The asynchronous creator retries every retryTime seconds for waitTime
// seconds. Each refused attempt moves the fake clock on by one second.
TEST_F(KxBrokerAgentTest, AsyncConnectionRetriesForWaitTime) {
  kxtest::FakeClock clock(1000000);
  // Arms one fault per refusal, since an armed fault is used up by the call it hits. With a count
  // of 2 the first two attempts throw and the third reaches the broker. The counter is captured by
  // reference and must outlive the faults.
  auto refuse = [&](int count, std::atomic<int>& attempts) {
    for (int i = 0; i < count; ++i) {
      test::ArmFault("CreateWorkspace", [&] {
        ++attempts;
        clock.Advance(KxTimePeriod(0, 0, 0, 1));
        throw OutOfSyncException(OutOfSyncException::CommProblem, "refused");
      });
    }
  };
  {
    // waitTime 2: refusals at +1 and +2 s are retried, the third attempt wins.
    std::atomic<int> attempts{0};
    refuse(2, attempts);
    kxtest::LogCapture cap("FilteringService.BrokerAgent", LV_INFO);
    KxBrokerAgent agent(false, true);
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(cap.Has(LV_INFO, "BrokerAgent: Waiting to connect to Broker Server " + m_fx.Host()));
    EXPECT_TRUE(agent.GetView());
  }
  {
    // A refusal at +3 s is past waitTime: the broker is given up.
    std::atomic<int> attempts{0};
    // The refusals fall at +1, +2 and +3 s. The first two are within the 2 s of waitTime and lead
    // to another attempt; the third is not, so exactly three attempts are made.
    refuse(3, attempts);
    EXPECT_THROW(KxBrokerAgent(false, true), kstr::InvalidState);
    EXPECT_EQ(attempts, 3);
  }
  test::ClearFaults();
}

// What the broker's client meets when the broker answers without its database.
const char* const kNoDatabase =
    "the policy broker answered GetDatabaseVersion with NoDatabase (the broker cannot reach its policy database); "
    "its log says why";

// A broker that answers NoDatabase does not end the start: the boot agent
// waits (1 s doubling to 60 s), says why in its log and its inspection, and
// connects once the database answers. Each refusal moves the clock past
// waitTime, so the retries of waitTime and retryTime alone would give up at the first.
TEST_F(KxBrokerAgentTest, WaitsForTheBrokersDatabaseWithABoundedBackOff) {
  kxtest::FakeClock clock(1000000);
  std::atomic<int> attempts{0};
  // Eight refusals give eight waits, and the ninth attempt finds no fault left and connects.
  for (int i = 0; i < 8; ++i) {
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      clock.Advance(KxTimePeriod(0, 0, 0, 3));
      throw OutOfSyncException(OutOfSyncException::ServerUnstable, kNoDatabase);
    });
  }
  std::vector<long> waits;
  std::vector<std::string> states;
  // Replaces the real pause: it notes the requested wait and what the inspection says at that
  // moment, then returns true so that the agent tries again without sleeping.
  KxBrokerAgent::SetPauseForTesting([&](std::chrono::milliseconds wait) {
    waits.push_back(static_cast<long>(wait.count()));
    states.push_back(Connection());
    return true;
  });
  kxtest::LogCapture cap("FilteringService.BrokerAgent", LV_INFO);
  KxBrokerAgent agent(false, true);
  EXPECT_EQ(attempts, 8);
  // The wait doubles from 1 s to 32 s. The next step would be 64 s, which the limit cuts to 60 s,
  // and it stays there.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // The text the agent builds around the broker's message: where the broker is, then the exception
  // with its numeric reason, here 1 for ServerUnstable. The log and the inspection must show the
  // same cause.
  const std::string cause = "the policy broker at " + Where() + ": OutOfSyncException(1): " + kNoDatabase;
  for (const std::string& state : states) EXPECT_EQ(state, "waiting for the policy broker's database: " + cause);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "The policy broker's database cannot be reached (" + cause +
                                               "); the filtering service waits for it and tries again in 1 s"));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "tries again in 60 s"));
  // Waiting is logged as a warning. The error line is kept for giving up, so it must not appear in
  // a start that succeeds in the end.
  EXPECT_FALSE(cap.Has(LV_ERROR, "Cannot connect to the policy broker"));
  EXPECT_TRUE(agent.GetView());
  EXPECT_EQ(Connection(), "connected to " + Where());
}

// When the agent does give up, its error names the cause, the database
// among it; the database saver's synchronous agent never waits.
TEST_F(KxBrokerAgentTest, GivingUpNamesTheBrokersCause) {
  const std::string database = "the policy broker at " + Where() + ": OutOfSyncException(1): " + kNoDatabase;
  struct Case {
    const char* name;
    bool async;
    int databaseRefusals;  // then refusals as from no broker at all
    int unreachable;
    bool stop;             // the pause reports a stop
    std::string cause;
    std::size_t waits;
  };
  // In the second case the first attempt meets the missing database and is followed by one wait,
  // and the second attempt is refused outright. The error must then name the latest failure first
  // and the earlier database failure after "before,". In the third case the agent is synchronous,
  // so the same database failure ends the attempt with no wait.
  const Case cases[] = {
      {"a stop during the wait", true, 1, 0, true,
       database + " (a stop was asked while the filtering service waited for the broker's database)", 1},
      {"the broker gone during the wait", true, 1, 1, false,
       "the policy broker at " + Where() + ": OutOfSyncException(2): refused; before, " + database, 1},
      {"the database saver's agent", false, 1, 0, false, database, 0},
  };
  for (const Case& c : cases) {
    kxtest::FakeClock clock(1000000);
    // Faults fire in the order they are armed, so the database refusals must be armed before the
    // unreachable ones.
    for (int i = 0; i < c.databaseRefusals; ++i) {
      test::ArmFault("CreateWorkspace", [&] {
        clock.Advance(KxTimePeriod(0, 0, 0, 3));
        throw OutOfSyncException(OutOfSyncException::ServerUnstable, kNoDatabase);
      });
    }
    for (int i = 0; i < c.unreachable; ++i) {
      test::ArmFault("CreateWorkspace", [&] {
        clock.Advance(KxTimePeriod(0, 0, 0, 3));
        throw OutOfSyncException(OutOfSyncException::CommProblem, "refused");
      });
    }
    std::size_t waits = 0;
    KxBrokerAgent::SetPauseForTesting([&](std::chrono::milliseconds) {
      ++waits;
      // False tells the agent that a stop was asked, which ends the wait and makes construction
      // fail.
      return !c.stop;
    });
    kxtest::LogCapture cap("FilteringService.BrokerAgent", LV_INFO);
    try {
      KxBrokerAgent agent(false, c.async);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const kstr::InvalidState& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to connect to Broker Server"), std::string::npos) << c.name;
    }
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_TRUE(cap.Has(LV_ERROR, "Cannot connect to the policy broker: " + c.cause)) << c.name;
    // Drops whatever a case did not use up, so that the next one starts with only its own faults.
    test::ClearFaults();
  }
}

TEST_F(KxBrokerAgentTest, HandleExceptionCountsAndClassifies) {
  KxBrokerAgent agent(false, false);
  kxtest::LogCapture cap("FilteringService.BrokerAgent", kstr::diag::LV_DEBUG);

  // An exception that is not out of sync is counted and logged but leaves the workspace in use.
  agent.HandleException(std::runtime_error("plain"));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());

  agent.HandleException(OutOfSyncException(OutOfSyncException::ServerProblem, "gone"));
  EXPECT_TRUE(agent.IsNewWorkspaceNeeded());
  EXPECT_TRUE(cap.Has(LV_ERROR, "KxBrokerAgent::OnException - "));
  EXPECT_TRUE(cap.Has(LV_ERROR, " in File = KxBrokerAgent.cpp at line "));

  cap.Clear();
  // The IDs carried by a checkout failure are logged one by one, so both must be found along with
  // the main text.
  std::vector<IPersistentObject::ID> failed{IPersistentObject::ID(7, 70), IPersistentObject::ID(9, 90)};
  agent.HandleException(IVersionedObject::CheckoutFailure("busy", "alice", "", "", false, false, failed));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Object is currently being edited by alice"));
  EXPECT_TRUE(cap.Has(LV_ERROR, " Object still referenced by Type = 7  ObjectId = 70"));
  EXPECT_TRUE(cap.Has(LV_ERROR, " Object still referenced by Type = 9  ObjectId = 90"));

  // Shows which field decides the text when several are set. A user name comes before the flags:
  // "carol" with both flags set still gives "referenced by carol". Without a name the first flag
  // wins over the second, and with nothing set the text falls back to an unknown operation.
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
  // Both flags are set here, and running out of external IDs takes precedence over a duplicate.
  // The duplicate is reported only when the first flag is false.
  agent.HandleException(IVersionedObject::AddFailure("x", true, true));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Add Failure: Out Of External IDs"));
  agent.HandleException(IVersionedObject::AddFailure("x", false, true));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Add Failure: Duplicate External ID"));
  agent.HandleException(InvalidOperation("refused"));

  // The total is 1 plain, 1 out-of-sync, 6 checkout failures, 2 add failures and 1 plain invalid
  // operation, which makes 11. The last three groups count as invalid operations: 6 + 2 + 1 = 9.
  kstr::diag::KxInspector::Values expected{{"TotalExceptionCount", "11"},
                                           {"OutOfSyncExceptionCount", "1"},
                                           {"InvalidExceptionCount", "9"},
                                           {"BrokerConnection", "connected to " + Where()}};
  EXPECT_EQ(kxtest::Inspect("FilteringService.BrokerAgent"), expected);
}

TEST_F(KxBrokerAgentTest, OutOfSyncNotificationReconnectsAndReloadsAtOnce) {
  KxBrokerAgent agent(false, false);
  agent.setYourself();
  std::vector<std::string> log;
  Reloader role("role", log), policy("policy", log);
  // Policy is registered before role on purpose. The expected log has role first, which shows that
  // KxUpdateOrder and not the order of registration decides.
  agent.RegisterForUpdate(&policy, &Reloader::Reload, 1, KxUpdateOrder::PolicyData);
  agent.RegisterForUpdate(&role, &Reloader::Reload, 2, KxUpdateOrder::RoleData);
  IViewPtr before = agent.GetView();

  kxtest::LogCapture cap("FilteringService.BrokerAgent", LV_INFO);
  agent.OnException(OutOfSyncException(OutOfSyncException::CommProblem, "lost"));
  EXPECT_TRUE(cap.Has(LV_INFO, "BrokerAgent: Reconnect to Broker Server " + m_fx.Host()));
  EXPECT_TRUE(cap.Has(LV_INFO, "Connected to Policy Broker " + m_fx.Host()));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
  // A reconnection installs a new view object and does not advance the old one, so the pointers
  // must differ.
  EXPECT_NE(agent.GetView().get(), before.get());
  EXPECT_EQ(log, (std::vector<std::string>{"role", "policy"})) << "no waiting for another change";
  // After the successful reconnection the out-of-sync count reads 0, while the total still shows
  // the exception.
  kstr::diag::KxInspector::Values expected{{"TotalExceptionCount", "1"},
                                           {"OutOfSyncExceptionCount", "0"},
                                           {"InvalidExceptionCount", "0"},
                                           {"BrokerConnection", "connected to " + Where()}};
  EXPECT_EQ(kxtest::Inspect("FilteringService.BrokerAgent"), expected);

  // Another kind of failure changes nothing.
  log.clear();
  agent.OnException(std::runtime_error("hiccup"));
  EXPECT_TRUE(log.empty());
  // The agent holds pointers to the reloaders, which are declared after it and so are destroyed
  // first. They must be deregistered before the scope ends.
  agent.DeregisterForUpdate(&policy, &Reloader::Reload, 1);
  agent.DeregisterForUpdate(&role, &Reloader::Reload, 2);
}

// The broker's database away for ten minutes while the agent runs, a ping
// failing every 2 s: reconnections after 1, 2, 4, then every 8 s; the log
// tells the outage's first failure (naming the cause) and one a minute; a
// ping answered again reconnects at once and tells the end once.
TEST_F(KxBrokerAgentTest, AnOutageIsTriedWithABoundedBackOffAndToldOnceAMinute) {
  kxtest::FakeClock clock(1000000);
  KxBrokerAgent agent(false, false);
  const OutOfSyncException lost(OutOfSyncException::ServerUnstable, kNoDatabase);
  int attempts = 0;
  kxtest::LogCapture cap("FilteringService.BrokerAgent", LV_INFO);
  // 300 pings at 2 s each make the ten minutes.
  for (int ping = 0; ping < 300; ++ping) {
    // Armed anew for each ping and cleared after it, because a ping inside a back-off makes no
    // attempt and would leave its fault behind. Unused faults would otherwise pile up and make the
    // final reconnection fail.
    test::ArmFault("CreateWorkspace", [&] {
      ++attempts;
      throw lost;
    });
    agent.OnException(lost);
    test::ClearFaults();
    clock.Advance(KxTimePeriod(0, 0, 0, 2));
  }
  // Pings come only every 2 s, so attempts fall at about 0, 2, 4, 8 and 16 s and then every 8 s up
  // to 592 s, some 77 in all. The range leaves room for a small shift in the steps.
  EXPECT_GE(attempts, 70);
  EXPECT_LE(attempts, 80);
  const std::vector<std::string> told = cap.Lines("FilteringService.BrokerAgent");
  // One line for the first reconnection attempt and ten failure lines, one for each minute.
  ASSERT_EQ(11u, told.size());
  EXPECT_EQ("BrokerAgent: Reconnect to Broker Server " + m_fx.Host(), told[0]);
  const std::string cause = "BrokerAgent: Cannot reconnect to the policy broker: the policy broker at " + Where() +
                            ": OutOfSyncException(1): " + kNoDatabase;
  EXPECT_TRUE(cap.Has(LV_ERROR, cause + "; the filtering service keeps its policy and tries again after 1 s"));
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_EQ(0u, told[i].find(cause)) << told[i];
  EXPECT_TRUE(agent.IsNewWorkspaceNeeded());

  cap.Clear();
  // An empty notification stands for a ping that was answered. It carries no change, yet it is
  // enough to make the agent reconnect when a new workspace is needed.
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol({})));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
  EXPECT_EQ(cap.Lines("FilteringService.BrokerAgent"),
            (std::vector<std::string>{"Connected to Policy Broker " + m_fx.Host()}));
}

// The broker's database goes away and the first to meet it is a change
// notification whose view update fails; then the pings fail, and
// notifications meet the outage while reconnecting. One record tells it,
// whoever meets it: one error line the first minute, one a minute after,
// and its end once.
TEST_F(KxBrokerAgentTest, AViewUpdateThatMeetsAnOutageIsToldThroughTheOneRecord) {
  kxtest::FakeClock clock(1000000);
  KxBrokerAgent agent(false, false);
  const OutOfSyncException lost(OutOfSyncException::ServerUnstable, kNoDatabase);
  // The record's number is one above the current view's, so it announces data that the view does
  // not have yet.
  const std::vector<ChangeRecord> records{ChangeRecord(ChangeRecord::Edited, agent.GetView()->GetID() + 1,
                                                       IPersistentObject::ID(20, 1))};
  kxtest::LogCapture cap("FilteringService", kstr::diag::LV_DEBUG);
  std::vector<long> errorsAt;  // seconds
  // Notes the time of every record at warning level or above and then clears the capture, so that
  // no record is counted twice.
  const auto count = [&](long second) {
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      if (record.level >= kstr::diag::LV_WARN) errorsAt.push_back(second);
    }
    cap.Clear();
  };
  m_fx.ThrowOnNext("Advance", lost);
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
  EXPECT_TRUE(agent.IsNewWorkspaceNeeded());
  EXPECT_TRUE(cap.Has(LV_ERROR, kNoDatabase));
  count(0);
  for (long second = 2; second < 300; second += 2) {
    clock.Advance(KxTimePeriod(0, 0, 0, 2));
    test::ArmFault("CreateWorkspace", [&] { throw lost; });
    // Every fifth round, at 10, 20, 30 s and so on, a change notification meets the outage in
    // place of a failed ping, so both paths are mixed while they share one record.
    if (second % 10 == 0) {
      agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
    } else {
      agent.OnException(lost);
    }
    test::ClearFaults();
    count(second);
  }
  ASSERT_FALSE(errorsAt.empty());
  EXPECT_EQ(0, errorsAt[0]);
  EXPECT_EQ(1, std::count_if(errorsAt.begin(), errorsAt.end(), [](long s) { return s < 60; }));
  // The loop ends at 298 s. One line at the start and one in each of the four minutes that follow
  // make five at most.
  EXPECT_LE(errorsAt.size(), 5u);

  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol({})));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
  std::vector<std::string> told;
  for (const kstr::diag::LogRecord& record : cap.Records()) {
    if (record.level >= LV_INFO) told.push_back(record.text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Connected to Policy Broker " + m_fx.Host()}));
}

// Loaders and saves meet the outage between the agent's attempts: they
// tell it through the record but do not hold the attempts off, so the
// first reconnection comes at the first failed ping and the next waits 1 s.
// An outage the agent never saw (a save through a workspace of its own) is
// ended by the next load or view update that reaches the broker, which
// tells the end once.
TEST_F(KxBrokerAgentTest, OthersMeetingTheOutageKeepThePaceAndTheirSuccessEndsIt) {
  kxtest::FakeClock clock(1000000);
  KxBrokerAgent agent(false, false);
  const OutOfSyncException lost(OutOfSyncException::ServerUnstable, kNoDatabase);
  kxtest::LogCapture cap("FilteringService", kstr::diag::LV_DEBUG);
  // If these ten failures stepped the back-off, the OnException below would fall inside a wait and
  // make no attempt. The count of 1 shows that they do not.
  for (int load = 0; load < 10; ++load) agent.HandleException(lost);
  int attempts = 0;
  test::ArmFault("CreateWorkspace", [&] {
    ++attempts;
    throw lost;
  });
  agent.OnException(lost);
  test::ClearFaults();
  EXPECT_EQ(attempts, 1);
  // The loads have already told this outage, so the agent's own failure goes at debug level. The 1
  // s in its text shows that the back-off is at its first step.
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "the filtering service keeps its policy and tries again after 1 s"));
  // A load on the view the agent is to replace proves nothing of the broker.
  agent.Loaded("a load");
  EXPECT_TRUE(KxBrokerAgent::Outage().Open());
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol({})));
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());

  // A load on a current view ends an outage the agent never saw.
  clock.Advance(KxTimePeriod(0, 0, 1, 0));
  // This call is more than a check: it opens the outage in the record without marking the agent's
  // view for replacement, which is the state the next lines need. The same is done again further
  // down for the view update.
  EXPECT_EQ(KxBrokerAgent::OutageLevel(lost, LV_ERROR), LV_ERROR);
  cap.Clear();
  agent.Loaded("a role load");
  EXPECT_TRUE(cap.Has(LV_INFO, "The policy broker answers again: a role load succeeded"));
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());

  clock.Advance(KxTimePeriod(0, 0, 1, 0));
  EXPECT_EQ(KxBrokerAgent::OutageLevel(lost, LV_ERROR), LV_ERROR);
  cap.Clear();
  // Commits a real change so that the view has something newer to move to when the notification
  // arrives.
  m_fx.Commit([](IView& v) {
    v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Sport"), 77);
  });
  const std::vector<ChangeRecord> records{
      ChangeRecord(ChangeRecord::Added, agent.GetView()->GetID() + 1, IPersistentObject::ID(20, 1))};
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
  // The second notification finds the outage already closed and must not tell its end again.
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
  std::vector<std::string> told;
  for (const kstr::diag::LogRecord& record : cap.Records()) {
    if (record.level >= LV_INFO) told.push_back(record.text);
  }
  EXPECT_EQ(told, std::vector<std::string>{"The policy broker answers again: a view update succeeded"});
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());

  // A call the service's own stop ended is no failure of the broker's.
  const OutOfSyncException stopped(OutOfSyncException::CommProblem,
                                   std::string("CommException: ") + PolicyDB::kClientStopsText);
  EXPECT_EQ(KxBrokerAgent::OutageLevel(stopped, LV_ERROR), kstr::diag::LV_DEBUG);
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());
}

TEST_F(KxBrokerAgentTest, DataChangesRunTheCallbacksOfTheChangedTypes) {
  KxBrokerAgent agent(false, false);
  agent.setYourself();
  std::vector<std::string> log;
  Reloader cats("cats", log), roles("roles", log), quotas("quotas", log);
  agent.RegisterForUpdate(&cats, &Reloader::Reload, 20, KxUpdateOrder::Categories);
  agent.RegisterForUpdate(&roles, &Reloader::Reload, 21, KxUpdateOrder::RoleData);
  agent.RegisterForUpdate(&quotas, &Reloader::Reload, 22, KxUpdateOrder::Quotas);

  const uint32_t viewBefore = agent.GetView()->GetID();
  m_fx.Commit([](IView& v) {
    v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Sport"), 77);
  });
  // Type 20 appears twice and type 22 not at all. The callback for 20 must run once, the one for
  // 22 must not run, and the update order puts roles before categories.
  std::vector<ChangeRecord> records{ChangeRecord(ChangeRecord::Added, 5, IPersistentObject::ID(20, 1)),
                                    ChangeRecord(ChangeRecord::Edited, 5, IPersistentObject::ID(21, 2)),
                                    ChangeRecord(ChangeRecord::Edited, 5, IPersistentObject::ID(20, 3))};
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
  EXPECT_EQ(log, (std::vector<std::string>{"roles", "cats"}));
  const uint32_t viewAfter = agent.GetView()->GetID();
  EXPECT_GT(viewAfter, viewBefore) << "the view moved to the latest data";

  // An empty notification neither queues nor advances.
  log.clear();
  // Without newer data at the broker the unchanged view number below would prove nothing.
  m_fx.Commit([](IView& v) {
    v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Chess"), 78);
  });
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol({})));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(agent.GetView()->GetID(), viewAfter);

  // While a new workspace is needed, a data change reconnects and then
  // reloads everything at once.
  agent.HandleException(OutOfSyncException(OutOfSyncException::ServerUnstable, "stale"));
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
  EXPECT_FALSE(agent.IsNewWorkspaceNeeded());
  // Quotas run although no record names type 22, because a new workspace may differ from the old
  // one in any type.
  EXPECT_EQ(log, (std::vector<std::string>{"roles", "quotas", "cats"}));
  log.clear();
  agent.OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol({})));
  EXPECT_TRUE(log.empty()) << "the full reload ran once";

  for (Reloader* r : {&cats, &roles, &quotas}) {
    // Deregisters with the full list of types although each reloader was registered for only one
    // of them.
    agent.DeregisterForUpdate(r, &Reloader::Reload, KxBrokerNotify::TypeList_t{20, 21, 22});
  }
}

// A failure seen by the subscription thread itself: the reconnection runs on
// the thread of the workspace it replaces.
TEST_F(KxBrokerAgentTest, ReconnectsFromItsOwnNotificationThread) {
  // Held by pointer so that the test can destroy the agent before its end and check what remains
  // published.
  auto agent = std::make_unique<KxBrokerAgent>(false, false);
  agent->setYourself();
  std::vector<std::string> log;
  Reloader role("role", log);
  agent->RegisterForUpdate(&role, &Reloader::Reload, 2, KxUpdateOrder::RoleData);
  // Keeps the first workspace alive past its replacement, for the comparison below. It is released
  // before the agent is destroyed.
  IWorkspacePtr first = agent->GetWorkspace();
  test::ArmFault("Ping", [] { throw OutOfSyncException(OutOfSyncException::CommProblem, "ping lost"); });
  first->FlushNotifications();
  // The reload happens on another thread, so the test polls for up to 200 times 10 ms, about 2 s.
  // If it never happens, the check after the loop fails and the test does not hang.
  for (int i = 0; i < 200 && role.m_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(role.m_runs, 1);
  {
    // The notification thread may replace the workspace, so its pointer is read under the view
    // lock.
    kstr::Lock<kstr::Mutex> lock(agent->GetViewLock());
    EXPECT_NE(agent->GetWorkspace().get(), first.get());
  }
  first.reset();
  agent->DeregisterForUpdate(&role, &Reloader::Reload, 2);
  agent.reset();
  // Destroying the published agent also withdraws it, so no caller can reach the deleted object
  // through itself().
  EXPECT_THROW(KxBrokerAgent::itself(), kstr::InvalidState);
}

TEST_F(KxBrokerAgentTest, RolesAndTheSingleInstance) {
  EXPECT_THROW(KxBrokerAgent::itself(), kstr::InvalidState);
  KxBrokerAgent agent(false, false);
  agent.setYourself();
  EXPECT_EQ(&KxBrokerAgent::itself(), &agent);
  EXPECT_EQ(agent.GetSARole()->GetName(), "Super Administrator");
  EXPECT_TRUE(agent.GetKestrionRole());

  auto* second = new KxBrokerAgent(false, false);
  // Not the published agent, so it is shut down and deleted here and the test must not delete it
  // again. The published agent passed the same way below stays usable, which matters because it
  // lives on the stack.
  KxBrokerAgent::ShutdownIfNotItself(second);  // deletes it
  KxBrokerAgent* published = &agent;
  KxBrokerAgent::ShutdownIfNotItself(published);  // left alone
  EXPECT_EQ(&KxBrokerAgent::itself(), &agent);

  agent.init();  // connected: no second connection
  // Each of the two constructors read the broker list once. A third read would mean that init()
  // had connected again.
  EXPECT_EQ(m_config.m_listReads, 2);
}

// Uses a fixture of its own because the shared one seeds a model that has a super administrator.
// This model has a root role with no sub-role, so the root can be read but asking for its first
// sub-role must throw.
TEST(KxBrokerAgentModel, NoSubRoleIsAnError) {
  kxtest::ResetPlatform();
  kxtest::BrokerFixture fx;
  fx.Commit([](IView& v) {
    MXE::AddWebFiltering(v, kstr::LocString(kstr::LangID(), "WF"))
        ->AddRootRole(kstr::LocString(kstr::LangID(), "Root"));
  });
  FakeArbiterConfig config(fx);
  kxtest::FakeService<KxArbiterConfigBase> service(&config);
  KxBrokerAgent agent(true, false);
  EXPECT_TRUE(agent.GetKestrionRole());
  EXPECT_THROW(agent.GetSARole(), kstr::InvalidState);
}

}  // namespace
