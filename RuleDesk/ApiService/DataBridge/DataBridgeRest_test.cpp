// The data bridge under the API service, reached through the REST API.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ApiServiceTestSupport.h"
#include "BrokerAgent.h"
#include "BrokerFixture.h"
#include "ClearPassword.h"
#include "DataBridge.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "FolderRefusals.h"
#include "SmallDisk.h"
#include "WaitFor.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DataBridgeRestTest : public apiservicetest::ApiServiceFixture {
 protected:
  void SetUp() override {
    ApiServiceFixture::SetUp();
    // The process's one record of the broker's outage: each test starts
    // with none (the fake clock starts again too).
    BrokerAgent::Outage().Reset();
    m_fx.Root().Category(1899, "Custom A").AddedByApi(1899).ApiCredential("api", kstr::MakePassword("pw"));
    m_fx.CommitSeed();
  }
  void StartWithTheRealBridge() {
    m_service = std::make_unique<ApiService>();
    std::shared_ptr<apiservicetest::FakeCatEngineMgr> engine = m_engine;
    m_service->SetComponentFactory(ApiService::ComponentFactory{
        [](bool writeRequired, bool async, uint32_t minutes) {
          return std::make_shared<DataBridge>(writeRequired, async, minutes);
        },
        [engine](const std::string&) { return engine; }});
    m_service->Init();
    m_service->Start();
  }
  // The start's own build logs on to the broker too: a fault meant for a
  // request's logon waits until it is done.
  void WaitForTheStartsBuild() {
    ASSERT_TRUE(kxtest::WaitFor([&] {
      return Call("GET", "/status").body.find("\"Build Status\" : \"Done\"") != std::string::npos;
    }));
  }

  kxtest::FakeClock m_clock{1000000};
  kxtest::BrokerFixture m_fx;
  kxtest::FakeArbiterConfig m_config{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_configService{&m_config};
};

// The broker's registration and the service's transaction expire together:
// the clean-up of a timed-out transaction still releases the broker's id, so
// the client gets the manager's 409 rather than a 500.
TEST_F(DataBridgeRestTest, CommandOnATimedOutTransactionAnswers409) {
  StartWithTheRealBridge();
  const auto start = Call("POST", "/start");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string::size_type at = start.body.find("\"Transaction ID\" : \"");
  ASSERT_NE(at, std::string::npos) << start.body;
  const std::string id = start.body.substr(at + 20, start.body.find('"', at + 20) - at - 20);

  m_clock.Advance(KxTimePeriod(0, 0, 10, 1));  // TransactionTimeoutMin 10
  kxtest::LogCapture cap("RuleDesk.DataBridge", kstr::diag::LV_DEBUG);
  const auto command = Call("POST", "", "{\"Transaction ID\": \"" + id + "\", \"Categories\": [{\"Category Name\": \"New\"}]}");
  EXPECT_EQ(command.status, 409) << command.body;
  EXPECT_NE(command.body.find("Transaction ID " + id + " timed out at "), std::string::npos) << command.body;
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "ClearTransaction() - Input transaction ID: " + id + " was cleared successfully"));
  // The broker holds nothing any more: a new transaction starts.
  EXPECT_EQ(Call("POST", "/start").status, 200);
}

// A registration the broker made but whose answer was lost leaves the id
// held: it is released before the next start rather than refusing every
// start until it expires, and a refusal is still no id to release.
TEST_F(DataBridgeRestTest, ARegistrationWhoseAnswerIsLostIsReleasedBeforeTheNextStart) {
  StartWithTheRealBridge();
  const auto registered = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto held = [this] { return m_fx.NewWorkspace()->GetTransactionID(); };

  m_fx.Faulty().LoseNextRegistrationAnswer();
  const auto lost = Call("POST", "/start");
  EXPECT_EQ(lost.status, 503) << lost.body;
  EXPECT_NE(lost.body.find("did not answer the registration of a new transaction"), std::string::npos) << lost.body;
  // The store made it; it may be released at once (after any applied
  // transaction), and is before the next start at the latest.
  const auto next = Call("POST", "/start");
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_FALSE(held().empty());
  EXPECT_NE(next.body.find(held()), std::string::npos) << next.body;
  EXPECT_EQ(registered(), held() + "\n");

  // Refused (another id holds the broker): nothing kept, nothing released.
  const std::string holder = held();
  m_fx.Faulty().AnswerNextRegistration("other");
  EXPECT_EQ(Call("POST", "/start").status, 409);
  EXPECT_EQ(registered(), holder + "\n");
  EXPECT_EQ(held(), holder);
}

// The server's own work waiting for the broker (a commit applied, an id
// released after its answer) is no request: a start during an outage goes
// on beside it rather than being refused as if another request waited.
TEST_F(DataBridgeRestTest, AStartDuringAnOutageIsNotRefusedForTheServersOwnWork) {
  StartWithTheRealBridge();
  WaitForTheStartsBuild();
  const auto start = Call("POST", "/start");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string::size_type at = start.body.find("\"Transaction ID\" : \"");
  ASSERT_NE(at, std::string::npos) << start.body;
  const std::string id = start.body.substr(at + 20, start.body.find('"', at + 20) - at - 20);

  // The commit's application or its id's release, whichever logs on first,
  // waits for the broker until the end of the test. The hook owns what it
  // waits on: the server's thread may still be inside the wait when the
  // test's frame is gone.
  struct Gate {
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    ~Gate() { Open(); }
    void Open() {
      try {
        open.set_value();
      } catch (const std::future_error&) {
      }
    }
  } gate;
  std::future<void> entered = gate.entered->get_future();
  kstr::PolicyBroker::test::ArmFault("CreateWorkspace", [enter = gate.entered, opened = gate.opened] {
    enter->set_value();
    opened.wait();
  });
  ASSERT_EQ(Call("POST", "/commit?transactionid=" + id).status, 200);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // The broker is lost to a start: the outage is open.
  m_fx.Faulty().LoseNextRegistrationAnswer();
  const auto lost = Call("POST", "/start");
  EXPECT_EQ(lost.status, 503) << lost.body;
  ASSERT_TRUE(BrokerAgent::Outage().Open());
  const auto next = Call("POST", "/start");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.body.find("another request"), std::string::npos) << next.body;

  gate.Open();
  WaitForTheStartsBuild();
}

// A registration the broker took but made only after the client was
// answered: a release before it lands finds nothing and proves nothing, so
// the id is kept and released once it holds the broker.
TEST_F(DataBridgeRestTest, ARegistrationThatLandsLateIsReleasedWhenItDoes) {
  StartWithTheRealBridge();
  const auto registered = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto held = [this] { return m_fx.NewWorkspace()->GetTransactionID(); };

  m_fx.Faulty().DropNextRegistration();
  const auto dropped = Call("POST", "/start");
  EXPECT_EQ(dropped.status, 503) << dropped.body;
  EXPECT_NE(dropped.body.find("The policy broker did not answer the registration of a new transaction"),
            std::string::npos)
      << dropped.body;
  ASSERT_EQ(m_fx.Faulty().DroppedRegistrations().size(), 1u);
  const std::string late = m_fx.Faulty().DroppedRegistrations().front();

  // A transaction before it lands: the broker holds nothing of it yet.
  const auto first = Call("POST", "/start");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = held();
  EXPECT_EQ(Call("POST", "/rollback?transactionid=" + id).status, 200);
  EXPECT_NE(registered().find(late), std::string::npos) << registered();

  // It lands, long after its client was answered.
  EXPECT_EQ(m_fx.NewWorkspace()->RegisterTransactionID(late, KxTimePeriod(0, 0, 10)), late);
  const auto next = Call("POST", "/start");
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_NE(held(), late);
  EXPECT_NE(next.body.find(held()), std::string::npos) << next.body;
  EXPECT_EQ(registered(), held() + "\n");
}

// The broker answers that its database is away: a passing refusal. Failing
// at the registration, it may have written the registration's row before
// its connection to the database dropped: the id is kept as one whose
// answer was lost, and once it holds the broker the next start releases it
// rather than being refused until it expires.
TEST_F(DataBridgeRestTest, ADatabaseAwayAtTheBrokerRefusesAStartForAWhile) {
  StartWithTheRealBridge();
  const auto registered = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto held = [this] { return m_fx.NewWorkspace()->GetTransactionID(); };
  WaitForTheStartsBuild();
  m_fx.Faulty().FailNext("Logon", kxtest::FaultInjectingDatastore::ServerException::NoDatabase, "");
  auto refused = Call("POST", "/start");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("policy broker"), std::string::npos) << refused.body;
  EXPECT_EQ(registered(), "");  // nothing recorded before the logon

  m_fx.Faulty().FailNext("RegisterTransactionID", kxtest::FaultInjectingDatastore::ServerException::NoDatabase, "");
  refused = Call("POST", "/start");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("policy broker"), std::string::npos) << refused.body;
  std::string kept = registered();
  ASSERT_FALSE(kept.empty());
  kept.pop_back();
  // Its row was written after all.
  ASSERT_EQ(m_fx.NewWorkspace()->RegisterTransactionID(kept, KxTimePeriod(0, 0, 10)), kept);

  const auto next = Call("POST", "/start");
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_NE(held(), kept);
  EXPECT_NE(next.body.find(held()), std::string::npos) << next.body;
  EXPECT_EQ(registered(), held() + "\n");
}

// A rollback of a transaction that is no longer open (committed, or rolled
// back already) is a 404 told in one line at warning level: no error, and
// nothing claims it was rolled back.
TEST_F(DataBridgeRestTest, ARollbackOfAnEndedTransactionIsA404ToldOnce) {
  StartWithTheRealBridge();
  const auto startedId = [this] {
    const auto start = Call("POST", "/start");
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string::size_type at = start.body.find("\"Transaction ID\" : \"");
    if (at == std::string::npos) return std::string();
    return start.body.substr(at + 20, start.body.find('"', at + 20) - at - 20);
  };
  const std::string committed = startedId();
  ASSERT_FALSE(committed.empty());
  const std::string body = "{\"Transaction ID\": \"" + committed + "\", \"Categories\": [{\"Category Name\": \"New\"}]}";
  ASSERT_EQ(Call("POST", "", body).status, 200);
  ASSERT_EQ(Call("POST", "/commit?transactionid=" + committed).status, 200);
  const std::string rolledBack = startedId();
  ASSERT_FALSE(rolledBack.empty());
  ASSERT_EQ(Call("POST", "/rollback?transactionid=" + rolledBack).status, 200);

  for (const std::string& id : {committed, rolledBack}) {
    SCOPED_TRACE(id == committed ? "committed" : "rolled back");
    kxtest::LogCapture cap("RuleDesk", kstr::diag::LV_DEBUG);
    const auto again = Call("POST", "/rollback?transactionid=" + id);
    EXPECT_EQ(again.status, 404) << again.body;
    EXPECT_NE(again.body.find("Transaction ID " + id + " does not exist"), std::string::npos) << again.body;
    std::vector<std::string> told;
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      if (record.level >= kstr::diag::LV_WARN) told.push_back(record.text);
    }
    EXPECT_EQ(told, std::vector<std::string>{"Transaction ID " + id + " does not exist"});
    EXPECT_FALSE(cap.Contains("Rolled back transaction " + id));
  }
  // Neither holds the broker.
  EXPECT_EQ(m_fx.NewWorkspace()->GetTransactionID(), "");
}

// Clients during ten minutes of a broker outage: a /start every 15 s,
// refused 503 each time, the broker's connection refused
// and its database away by turns. The outage is told through its one
// record: a few lines a minute, not a handful per request.
TEST_F(DataBridgeRestTest, StartsDuringAnOutageWriteAFewLinesAMinute) {
  StartWithTheRealBridge();
  WaitForTheStartsBuild();
  kxtest::LogCapture cap("RuleDesk", kstr::diag::LV_DEBUG);
  for (int request = 0; request < 40; ++request) {
    if (request % 2 == 0) {
      kstr::PolicyBroker::test::ArmFault("CreateWorkspace", [] {
        throw kstr::PolicyBroker::OutOfSyncException(kstr::PolicyBroker::OutOfSyncException::CommProblem,
                                                     "Connection refused");
      });
    } else {
      m_fx.Faulty().FailNext("Logon", kxtest::FaultInjectingDatastore::ServerException::NoDatabase, "");
    }
    const auto refused = Call("POST", "/start");
    EXPECT_EQ(refused.status, 503) << refused.body;
    kstr::PolicyBroker::test::ClearFaults();
    m_clock.Advance(KxTimePeriod(0, 0, 0, 15));
  }
  std::vector<std::string> told;
  for (const kstr::diag::LogRecord& record : cap.Records()) {
    if (record.level >= kstr::diag::LV_WARN) told.push_back(record.text);
  }
  // The opening failure and the first change of cause, then at most a line
  // and a change a minute (before: five lines a request).
  EXPECT_LE(told.size(), 2u + 2u * 10u);
  std::string all;
  for (const std::string& line : told) all += line + "\n";
  EXPECT_NE(all.find("Connection refused"), std::string::npos) << all;
  EXPECT_EQ(Call("POST", "/start").status, 200);
}

// Clients contending for the one transaction: one line at WARN for the
// episode, none at ERROR, whatever the number of refusals.
TEST_F(DataBridgeRestTest, RefusedStartsAreLoggedOncePerEpisode) {
  StartWithTheRealBridge();
  ASSERT_EQ(Call("POST", "/start").status, 200);
  kxtest::LogCapture cap("RuleDesk", kstr::diag::LV_DEBUG);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Call("POST", "/start").status, 409);
  int warnings = 0, errors = 0;
  for (const kstr::diag::LogRecord& record : cap.Records()) {
    if (record.level == kstr::diag::LV_WARN) ++warnings;
    if (record.level >= kstr::diag::LV_ERROR) ++errors;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "Transaction in progress with ID"));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "Request POST /api/web/v1/categories/start: Error 409"));
}

// A working folder that refuses records (full, or made immutable): a start
// and a commit are answered 503 naming the cause and the folder, nothing is
// acknowledged that was not recorded (the transaction stays open), the log
// tells the episode in one line, and both go through once there is room.
TEST_F(DataBridgeRestTest, AFolderThatRefusesRecordsIsAnswered503NamingItAndToldOnce) {
  kxtest::SmallDisk disk(m_cwd.path() + "/work");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string folder = disk.Path() + "/";
  kxtest::WriteFile(folder + "ApiParameters.ini", ReadText(m_cwd.path() + "/ApiParameters.ini"));
  ASSERT_EQ(0, ::chdir(folder.c_str()));
  StartWithTheRealBridge();  // its journal: the working folder
  ASSERT_EQ(0, ::chdir(m_cwd.path().c_str()));
  WaitForTheStartsBuild();
  // Its logon ended: its record's removal would free the space of a full
  // disk.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    struct stat st;
    return ::stat((folder + "RuleDesk.logons").c_str(), &st) == 0 && st.st_size == 0;
  }));
  for (const ruledesktest::FolderRefusal& c : ruledesktest::FolderRefusals(disk)) {
    SCOPED_TRACE(c.name);
    const auto start = Call("POST", "/start");
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string::size_type at = start.body.find("\"Transaction ID\" : \"");
    const std::string id = start.body.substr(at + 20, start.body.find('"', at + 20) - at - 20);
    ASSERT_EQ(Call("POST", "", "{\"Transaction ID\": \"" + id + "\", \"Categories\": [{\"Category Name\": \"New " +
                                   c.name + "\"}]}")
                  .status,
              200);
    kxtest::LogCapture cap("RuleDesk", kstr::diag::LV_DEBUG);
    c.refuse();
    for (int i = 0; i < 4; ++i) {
      const auto refused = Call("POST", "/start");
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_NE(refused.body.find("Could not record a new transaction: " + c.cause + "; try again later"),
                std::string::npos)
          << refused.body;
      const auto commit = Call("POST", "/commit?transactionid=" + id);
      EXPECT_EQ(commit.status, 503) << commit.body;
      EXPECT_NE(commit.body.find("Could not record the commit: " + c.cause), std::string::npos) << commit.body;
    }
    EXPECT_NE(::access((folder + "RuleDesk.commit." + id).c_str(), F_OK), 0);
    std::vector<std::string> told;
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      if (record.level >= kstr::diag::LV_WARN) told.push_back(record.text);
    }
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find(c.cause), std::string::npos) << told[0];

    c.allow();
    const auto commit = Call("POST", "/commit?transactionid=" + id);
    EXPECT_EQ(commit.status, 200) << commit.body;
    EXPECT_TRUE(kxtest::WaitFor(
        [&] { return Call("GET", "").body.find(std::string("New ") + c.name) != std::string::npos; }))
        << Call("GET", "").body;
  }
}

}  // namespace
