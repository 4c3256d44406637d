#include "ApiService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiServiceTestSupport.h"
#include "BrokerFixture.h"
#include "FakeClock.h"
#include "IApiCredential.h"
#include "IView.h"
#include "JsonExceptions.h"
#include "JsonParser.h"
#include "KxDiagManager.h"
#include "LogCapture.h"
#include "TransactionJournal.h"
#include "WaitFor.h"

namespace apiservice_test {

using apiservicetest::ApiServiceFixture;

class ApiServiceTest : public ApiServiceFixture {};

TEST_F(ApiServiceTest, TransactionRoundTripOverHttps) {
  StartService();
  EXPECT_TRUE(m_bridge->registered);
  const auto start = Call("POST", "/start");
  ASSERT_EQ(200, start.status) << start.body;
  EXPECT_EQ("{\n   \"Transaction ID\" : \"t1\"\n}\n", start.body);

  const auto add =
      Call("POST", "", "{\"Transaction ID\": \"t1\", \"Categories\": [{\"Category Name\": \"New\"}]}");
  EXPECT_EQ(200, add.status);
  EXPECT_EQ("New", ParseJson(add.body)["Categories"][0]["Category Name"].asString());
  // A bad body: 400 with the parser's text; the transaction is free again.
  const auto bad = Call("PUT", "/urls", "{\"Transaction ID\": \"t1\", \"Category Name\": \"foo\", \"URLs\": [\"a.com\"]}");
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ("Category foo is not an API-managed category", ParseJson(bad.body)["Error"][0].asString());

  // The ID in the query is read in lower case.
  const auto commit = Call("POST", "/commit?TransactionId=T1");
  EXPECT_EQ(200, commit.status) << commit.body;
  EXPECT_TRUE(ParseJson(commit.body).isMember("Commit Time"));
  EXPECT_TRUE(kxtest::WaitFor([&] {
    for (const auto& c : m_bridge->Committed()) {
      if (c == "t1:1") return true;
    }
    return false;
  }));
  // Rolling back an ID nobody holds: 404, and the broker is asked to forget
  // it all the same; its refusal (it holds none either) leaves the 404.
  const auto rollback = Call("POST", "/rollback?transactionid=zz");
  EXPECT_EQ(404, rollback.status);
  EXPECT_EQ("zz", m_bridge->Cleared().back());
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearFails.insert("yy"); });
  const auto refused = Call("POST", "/rollback?transactionid=yy");
  EXPECT_EQ(404, refused.status) << refused.body;
  EXPECT_EQ("Transaction ID yy does not exist", ParseJson(refused.body)["Error"][0].asString()) << refused.body;
  EXPECT_EQ(400, Call("POST", "/rollback").status);  // no ID at all
}

// What a run killed right after acknowledging a commit leaves behind: the
// commit on disk until the broker has it, and the id it had registered.
TEST_F(ApiServiceTest, AKilledRunsCommitIsReplayedAndItsTransactionReleased) {
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  m_bridge->commitFails = true;  // the broker never gets it in this run
  StartService();
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "", "{\"Transaction ID\": \"t1\", \"Categories\": [{\"Category Name\": \"New\"}]}").status);
  ASSERT_EQ(200, Call("PUT", "/urls", "{\"Transaction ID\": \"t1\", \"Category ID\": 7, \"URLs\": [\"a.com\"]}").status);
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);
  // Synced to disk before the answer, and owner-only.
  struct stat st;
  ASSERT_EQ(0, ::stat((m_cwd.path() + "/RuleDesk.commit.t1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(200, Call("POST", "/start").status);  // t2, left open
  EXPECT_TRUE(kxtest::WaitFor([&] {
    bool tried = false;
    m_bridge->Change([&](apiservicetest::FakeDataBridge& b) {
      tried = std::find(b.attempted.begin(), b.attempted.end(), "t1") != b.attempted.end();
    });
    return tried;
  }));
  // The kill: the files as they are now outlive the process; a stop would
  // have released t2 itself.
  const std::string ids = text(m_cwd.path() + "/RuleDesk.txids");
  EXPECT_EQ("t2\n", ids);
  m_service->Stop();
  m_service.reset();
  HttpServer::Reset();
  kxtest::WriteFile(m_cwd.path() + "/RuleDesk.txids", ids);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.commitFails = false; });

  const std::size_t clearedBefore = m_bridge->Cleared().size();
  StartService();
  const std::vector<std::string> cleared = m_bridge->Cleared();
  ASSERT_GT(cleared.size(), clearedBefore);
  EXPECT_EQ("t2", cleared[clearedBefore]);
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const std::vector<std::string> committed = m_bridge->Committed();
    return std::find(committed.begin(), committed.end(), "t1:2") != committed.end();
  }));
  EXPECT_TRUE(kxtest::WaitFor([&] { return ::stat((m_cwd.path() + "/RuleDesk.commit.t1").c_str(), &st) != 0; }));
  EXPECT_EQ("", text(m_cwd.path() + "/RuleDesk.txids"));
}

// An id whose release the broker could not take (a commit acknowledged
// while it was down) is released again: before the next start, and once
// the broker has the commit. None outlives its transaction.
TEST_F(ApiServiceTest, AnIdTheBrokerCouldNotReleaseIsReleasedLater) {
  const auto ids = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto clears = [this](const std::string& id) {
    const std::vector<std::string> cleared = m_bridge->Cleared();
    return std::count(cleared.begin(), cleared.end(), id);
  };
  const auto body = [](const std::string& id) {
    return "{\"Transaction ID\": \"" + id + "\", \"Categories\": [{\"Category Name\": \"New\"}]}";
  };
  StartService();

  // The commit goes through, the release does not: kept until /start.
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearDown = true; });
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "", body("t1")).status);
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);
  // Tried by the releaser after the answer; the release once the commit is
  // applied tries it too only if the answer came first, so one try is all
  // that is sure.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const std::vector<std::string> committed = m_bridge->Committed();
    return clears("t1") >= 1 && std::find(committed.begin(), committed.end(), "t1:1") != committed.end();
  }));
  EXPECT_EQ("t1\n", ids());
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearDown = false; });
  ASSERT_EQ(200, Call("POST", "/start").status);
  EXPECT_EQ("t2\n", ids());

  // Neither the commit nor the release goes through until the broker returns.
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) {
    b.clearDown = true;
    b.commitFails = true;
  });
  ASSERT_EQ(200, Call("POST", "", body("t2")).status);
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t2").status);
  EXPECT_EQ("t2\n", ids());
  // The release at the commit runs on a thread of its own: it has met the
  // broker down before the broker returns.
  ASSERT_TRUE(kxtest::WaitFor([&] { return clears("t2") >= 1; }));
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) {
    b.clearDown = false;
    b.commitFails = false;
  });
  EXPECT_TRUE(kxtest::WaitFor([&] { return ids().empty(); }, 20000));
  EXPECT_GE(clears("t2"), 2);
}

// A registration that answered no one may land at the broker any time: a
// release that finds nothing does not forget it, and once the broker holds
// it, an applied commit releases it, no start needed.
TEST_F(ApiServiceTest, ARegistrationThatAnsweredNoOneIsReleasedOnceItLands) {
  const auto clears = [this](const std::string& id) {
    const std::vector<std::string> cleared = m_bridge->Cleared();
    return std::count(cleared.begin(), cleared.end(), id);
  };
  const std::string body = "{\"Transaction ID\": \"t1\", \"Categories\": [{\"Category Name\": \"New\"}]}";
  StartService();
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) {
    b.unsettled = {"u1"};
    b.clearFails = {"u1"};  // not made yet: the broker holds none
  });
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "", body).status);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.commitFails = true; });
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);

  // It lands while the commit waits for the broker.
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) {
    b.clearFails.clear();
    b.held = "u1";
    b.commitFails = false;
  });
  EXPECT_TRUE(kxtest::WaitFor([&] { return m_bridge->GetCurrentTransaction().empty(); }, 20000));
  const std::vector<std::string> committed = m_bridge->Committed();
  EXPECT_NE(std::find(committed.begin(), committed.end(), "t1:1"), committed.end());
  EXPECT_GE(clears("u1"), 1);
}

// A start refused for an id of this run's that another thread releases
// meanwhile (here the release after an applied commit, between the broker's
// refusal and the start's look at its own ids) is not refused: the broker
// holds it no more, and the start tries again.
TEST_F(ApiServiceTest, AStartRefusedForAnIdReleasedMeanwhileTriesAgain) {
  const std::string body = "{\"Transaction ID\": \"t1\", \"Categories\": [{\"Category Name\": \"New\"}]}";
  const auto registered = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  StartService();
  m_bridge->Unsettle("u1");
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearFails = {"u1"}; });  // not made yet
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "", body).status);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.commitFails = true; });
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);
  ASSERT_NE(registered().find("u1"), std::string::npos);

  // It lands; the next start is refused for it, and before the start goes
  // on the commit is applied and its release lets u1 go.
  std::atomic<bool> released{false};
  m_bridge->Change([&](apiservicetest::FakeDataBridge& b) {
    b.clearFails.clear();
    b.held = "u1";
    b.onRefused = [&] {
      if (released.exchange(true)) return;
      m_bridge->Change([](apiservicetest::FakeDataBridge& f) { f.commitFails = false; });
      EXPECT_TRUE(kxtest::WaitFor([&] { return registered().find("u1") == std::string::npos; }, 20000));
    };
  });
  const auto start = Call("POST", "/start");
  EXPECT_EQ(200, start.status) << start.body;
  EXPECT_NE(start.body.find("t2"), std::string::npos) << start.body;
  EXPECT_TRUE(released);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.onRefused = nullptr; });
}

// Registrations that answered no one and that the broker never names are
// not watched for the whole run: one goes once TransactionTimeoutMin has
// passed (the broker has expired it by then, had it made it), the oldest go
// beyond the most watched, and those left are released at stop.
TEST_F(ApiServiceTest, RegistrationsThatAnsweredNoOneAreWatchedWithinABoundAndReleasedAtStop) {
  const auto ids = [this] {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto listed = [&](const std::string& id) {
    const std::vector<std::string> lines = ids();
    return std::find(lines.begin(), lines.end(), id) != lines.end();
  };
  kxtest::FakeClock clock(1700000000);
  StartService();
  m_bridge->Unsettle("old");
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t1").status);
  EXPECT_TRUE(listed("old"));
  clock.Advance(KxTimePeriod(0, 0, 9, 59));  // TransactionTimeoutMin 10
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t2").status);
  EXPECT_TRUE(listed("old"));
  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t3").status);
  EXPECT_FALSE(listed("old"));

  const std::size_t most = ApiService::kMostUnsettled;
  for (std::size_t i = 0; i < most + 3; ++i) m_bridge->Unsettle("u" + std::to_string(i));
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t4").status);
  EXPECT_EQ(ids().size(), most);
  EXPECT_FALSE(listed("u2"));
  EXPECT_TRUE(listed("u3"));
  EXPECT_TRUE(listed("u" + std::to_string(most + 2)));

  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearFails = {"u3"}; });  // not held
  m_service->Stop();
  EXPECT_EQ(ids(), std::vector<std::string>{});
  const std::vector<std::string> cleared = m_bridge->Cleared();
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), "u" + std::to_string(most + 2)), cleared.end());
}

// A broker hung for longer than TransactionTimeoutMin makes the
// registrations held up in it only once it runs again, and expires them from
// then: an id is watched until TransactionTimeoutMin after the broker has
// answered since, so a start that finds it held releases it and goes on.
TEST_F(ApiServiceTest, AnIdTheBrokerMakesAfterALongHangIsStillWatched) {
  const auto listed = [this](const std::string& id) {
    std::ifstream in(m_cwd.path() + "/RuleDesk.txids");
    for (std::string line; std::getline(in, line);) {
      if (line == id) return true;
    }
    return false;
  };
  kxtest::FakeClock clock(1700000000);
  StartService();
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.startHangs = true; });
  EXPECT_EQ(503, Call("POST", "/start").status);  // t1 answers no one
  EXPECT_EQ(503, Call("POST", "/start").status);  // t2 neither; t1 is noticed
  clock.Advance(KxTimePeriod(0, 0, 30, 0));        // TransactionTimeoutMin 10
  // The broker runs again and makes the first registration it had.
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) {
    b.startHangs = false;
    b.held = "t1";
  });
  const auto start = Call("POST", "/start");
  ASSERT_EQ(200, start.status) << start.body;
  EXPECT_EQ("t3", ParseJson(start.body)["Transaction ID"].asString());
  EXPECT_EQ("", m_bridge->GetCurrentTransaction());
  EXPECT_FALSE(listed("t1"));
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t3").status);

  // The other one's watch runs from that answer on.
  clock.Advance(KxTimePeriod(0, 0, 9, 59));
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t4").status);
  EXPECT_TRUE(listed("t2"));
  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/rollback?transactionid=t5").status);
  EXPECT_FALSE(listed("t2"));
}

// A slow broker that takes each release in time: committed ids handed to the
// releaser together are each given the whole bound, so none is reported as
// failed.
TEST_F(ApiServiceTest, ASlowBrokerReleasesCommittedIdsTogetherWithoutFalseWarnings) {
  kxtest::LogCapture log("RuleDesk.ApiService", kstr::diag::LV_DEBUG);
  // c1's release is held until the others have been handed over too.
  std::mutex mutex;
  std::condition_variable wake;
  bool go = false;
  m_bridge->clearTakes = std::chrono::seconds(12);  // of BrokerRequestTimeoutSec's 30
  m_bridge->onClear = [&](const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex);
    if (id == "c1") wake.wait(lock, [&] { return go; });
  };
  m_bridge->commitFails = true;  // the commits wait: nothing else releases the ids
  StartService();
  // Open at once, as a test may have them: each commit hands its id over.
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    Transaction open(id);
    m_service->GetTransactionManager()->SetTransaction(open);
  }
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    ASSERT_EQ(200, Call("POST", std::string("/commit?transactionid=") + id).status);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  wake.notify_all();
  EXPECT_TRUE(kxtest::WaitFor(
      [&] { return log.Contains("Released transaction c4") || log.Contains("Could not release transaction c4"); }));
  for (const char* id : {"c1", "c2", "c3", "c4"}) EXPECT_TRUE(log.Contains(std::string("Released transaction ") + id));
  EXPECT_FALSE(log.Contains("Could not release"));
}

// Without the broker at start the service runs on: the REST server refuses
// every request (no credentials yet) while the broker is tried again; once
// it answers, the journal's commit is replayed and requests are served.
TEST_F(ApiServiceTest, AStartWithoutTheBrokerWaitsAndServesOnceItAnswers) {
  const std::string request = "{\"Transaction ID\": \"j1\", \"Categories\": [{\"Category Name\": \"Waited\"}]}";
  kxtest::WriteFile(m_cwd.path() + "/RuleDesk.commit.j1",
                    "seq 1\n0 " + std::to_string(request.size()) + "\n" + request + "\n");
  m_bridge->initFailures = 1000;
  kxtest::LogCapture log("RuleDesk.ApiService");
  MakeService();
  m_service->SetBrokerRetry(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  m_service->Init();
  m_service->Start();
  EXPECT_EQ(403, Call("GET", "/status").status);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "The policy broker cannot be reached (Error thrown in ConnectOM(): the "
                                           "policy broker at b:1: down); the API server waits for it"));
  EXPECT_TRUE(m_bridge->Committed().empty());
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.initFailures = 0; });
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "/status").status == 200; }, 20000));
  EXPECT_TRUE(m_service->IsBrokerConnected());
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const std::vector<std::string> committed = m_bridge->Committed();
    return std::find(committed.begin(), committed.end(), "j1:1") != committed.end();
  }));
  EXPECT_TRUE(kxtest::WaitFor([&] { return ::access((m_cwd.path() + "/RuleDesk.commit.j1").c_str(), F_OK) != 0; }));
}

// The earlier run's commits wait in the journal while the categories cannot
// be read; the REST server takes a newer commit meanwhile, and it applies
// after them. A journaled commit one of whose requests no longer applies is
// refused whole and reported, not applied in part.
TEST_F(ApiServiceTest, JournaledCommitsGoFirstThoughTheCategoriesCannotBeReadAtStart) {
  {
    TransactionJournal journal(m_cwd.path() + "/");
    journal.Open();
    journal.WriteCommit("old1", {{ApiDefinitions::ADD_URLS_IPS,
                                  R"({"Transaction ID": "old1", "Category ID": 7, "URLs": ["a.com"]})"}});
    journal.WriteCommit("old2", {{ApiDefinitions::ADD_URLS_IPS,
                                  R"({"Transaction ID": "old2", "Category ID": 7, "URLs": ["b.com"]})"},
                                 {ApiDefinitions::ADD_URLS_IPS,
                                  R"({"Transaction ID": "old2", "Category Name": "Gone", "URLs": ["c.com"]})"}});
  }
  // Unreadable for the commit worker, which asks first, until the test lets go.
  std::mutex lock;
  std::thread::id worker;
  std::atomic<bool> unreadable{true};
  std::atomic<int> refusals{0};
  m_bridge->onApiCategories = [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (worker == std::thread::id()) worker = std::this_thread::get_id();
    if (unreadable && std::this_thread::get_id() == worker) {
      ++refusals;
      throw DataBridgeExceptions::DataFetchError("Failed to get API-managed categories");
    }
  };
  kxtest::LogCapture cap("RuleDesk.ApiService", kstr::diag::LV_ERROR);
  StartService();
  ASSERT_TRUE(kxtest::WaitFor([&] { return refusals > 0; }));
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("PUT", "/urls", R"({"Transaction ID": "t1", "Category ID": 7, "URLs": ["d.com"]})").status);
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);
  Json::Value status = ParseJson(Call("GET", "/status?noflush=T").body);
  EXPECT_EQ(3u, status["Waiting Commits"].asUInt()) << status.toStyledString();
  EXPECT_EQ("Failed to get API-managed categories for transaction old1", status["Waiting Reason"].asString());
  // Commits with commands, in the order the broker got them (rebuilds have none).
  auto commits = [&] {
    std::vector<std::string> out;
    for (const std::string& c : m_bridge->Committed()) {
      if (c.compare(c.size() - 2, 2, ":0") != 0) out.push_back(c);
    }
    return out;
  };
  EXPECT_TRUE(commits().empty());

  unreadable = false;
  EXPECT_TRUE(kxtest::WaitFor([&] { return commits().size() == 2; }, 30000));
  EXPECT_EQ(commits(), (std::vector<std::string>{"old1:1", "t1:1"}));
  const std::string refused =
      "A request of the committed transaction no longer applies (Category Gone is not an API-managed category); "
      "none of the transaction was applied for transaction old2";
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, refused)) << ::testing::PrintToString(cap.Lines());
  struct stat st;
  EXPECT_TRUE(kxtest::WaitFor([&] { return ::stat((m_cwd.path() + "/RuleDesk.commit.old2").c_str(), &st) != 0; }));
  // The hook refers to this body's locals: the service goes first.
  m_service->Stop();
  m_service.reset();
}

// While the most acknowledged commits wait for the broker, a further commit
// is refused as a passing overload: nothing of it journaled, its transaction
// still open, the status still reporting the waiting ones. Once they drain,
// the same commit is taken.
TEST_F(ApiServiceTest, ACommitBeyondTheMostWaitingIsRefusedAndNothingOfItRecorded) {
  {
    std::ofstream ini(m_cwd.path() + "/ApiParameters.ini", std::ios::app);
    ini << "MaxWaitingCommits=2\n";
  }
  m_bridge->commitFails = true;
  kxtest::LogCapture cap("RuleDesk.ApiService", kstr::diag::LV_INFO);
  StartService();
  const std::string add = R"({"Transaction ID": "%", "Categories": [{"Category Name": "New"}]})";
  const auto open = [&](const std::string& id) {
    ASSERT_EQ(200, Call("POST", "/start").status);
    std::string body = add;
    body.replace(body.find('%'), 1, id);
    ASSERT_EQ(200, Call("POST", "", body).status);
  };
  for (const char* id : {"t1", "t2"}) {
    open(id);
    ASSERT_EQ(200, Call("POST", std::string("/commit?transactionid=") + id).status);
  }
  open("t3");
  ASSERT_TRUE(kxtest::WaitFor([&] { return ParseJson(Call("GET", "/status?noflush=T").body).isMember("Waiting Reason"); }));
  const std::string head = m_cwd.path() + "/head.txt";
  const kxtest::CurlAnswer refused = kxtest::Curl(
      m_cwd.path(), Client().Url("/api/web/v1/categories/commit?transactionid=t3"),
      {"--cacert", m_ca.CaCertFile(), "-u", "api:pw", "-X", "POST", "-D", head});
  EXPECT_EQ(503, refused.status) << refused.body;
  std::ifstream in(head);
  const std::string headers((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, headers.find("\r\nRetry-After: 5\r\n")) << headers;
  EXPECT_NE(std::string::npos, headers.find("\r\nContent-Type: application/json\r\n")) << headers;
  EXPECT_EQ("Too many commits wait: 2 acknowledged commits wait for the broker, the most MaxWaitingCommits allows "
            "(the oldest: broker down for transaction t1); this commit was not recorded and its transaction stays "
            "open: commit it again later",
            ParseJson(refused.body)["Error"][0].asString())
      << refused.body;
  struct stat st;
  EXPECT_NE(0, ::stat((m_cwd.path() + "/RuleDesk.commit.t3").c_str(), &st));
  EXPECT_EQ(0, ::stat((m_cwd.path() + "/RuleDesk.commit.t2").c_str(), &st));
  Json::Value status = ParseJson(Call("GET", "/status?noflush=T").body);
  EXPECT_EQ(2u, status["Waiting Commits"].asUInt()) << status.toStyledString();
  // The transaction is still open: a request may join it.
  EXPECT_EQ(200, Call("PUT", "/urls", R"({"Transaction ID": "t3", "Category ID": 7, "URLs": ["a.com"]})").status);

  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.commitFails = false; });
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return !ParseJson(Call("GET", "/status?noflush=T").body).isMember("Waiting Commits");
  }, 30000));
  EXPECT_EQ(200, Call("POST", "/commit?transactionid=t3").status);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "Commits are taken again: 1 acknowledged commits wait for the broker"))
      << ::testing::PrintToString(cap.Lines());
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const std::vector<std::string> committed = m_bridge->Committed();
    return std::find(committed.begin(), committed.end(), "t3:2") != committed.end();
  }));
}

// A commit whose journal write fails is answered 500 and hands its
// waiting place back: its transaction stays open, and once the journal can
// be written it takes that place, the most waiting not yet reached.
TEST_F(ApiServiceTest, ACommitWhoseJournalWriteFailsHandsItsWaitingPlaceBack) {
  {
    std::ofstream ini(m_cwd.path() + "/ApiParameters.ini", std::ios::app);
    ini << "MaxWaitingCommits=2\n";
  }
  m_bridge->commitFails = true;
  StartService();
  const auto open = [&](const std::string& id) {
    ASSERT_EQ(200, Call("POST", "/start").status);
    const std::string body = R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": "New"}]})";
    ASSERT_EQ(200, Call("POST", "", body).status);
  };
  open("t1");
  ASSERT_EQ(200, Call("POST", "/commit?transactionid=t1").status);
  open("t2");
  // Its record cannot take the place of a folder.
  const std::string blocked = m_cwd.path() + "/RuleDesk.commit.t2";
  ASSERT_EQ(0, ::mkdir(blocked.c_str(), 0700));
  const kxtest::CurlAnswer failed = Call("POST", "/commit?transactionid=t2");
  EXPECT_EQ(500, failed.status) << failed.body;
  EXPECT_NE(std::string::npos, failed.body.find("Could not record the commit")) << failed.body;
  EXPECT_EQ(1u, ParseJson(Call("GET", "/status?noflush=T").body)["Waiting Commits"].asUInt());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(500, Call("POST", "/commit?transactionid=t2").status) << i;
  EXPECT_EQ(1u, ParseJson(Call("GET", "/status?noflush=T").body)["Waiting Commits"].asUInt());

  ASSERT_EQ(0, ::rmdir(blocked.c_str()));
  const kxtest::CurlAnswer taken = Call("POST", "/commit?transactionid=t2");
  EXPECT_EQ(200, taken.status) << taken.body;
  EXPECT_EQ(2u, ParseJson(Call("GET", "/status?noflush=T").body)["Waiting Commits"].asUInt());
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.commitFails = false; });
  EXPECT_TRUE(kxtest::WaitFor([&] {
    return !ParseJson(Call("GET", "/status?noflush=T").body).isMember("Waiting Commits");
  }, 30000));
}

TEST_F(ApiServiceTest, StatusMergesComponentsAndFlushesMessages) {
  StartService();
  const auto& worker = m_service->GetTransactionWorker();
  EXPECT_TRUE(kxtest::WaitFor([&] { return !worker->GetStatusMessages().empty(); }));  // the first build
  worker->ClearStatusMessages();
  worker->AddStatusMessage("m1");
  Json::Value status = ParseJson(Call("GET", "/status?noflush=T").body);
  EXPECT_EQ("m1", status["Status"][0].asString());
  EXPECT_EQ("ok", status["Bridge"].asString());
  EXPECT_EQ("ok", status["Engine"].asString());
  EXPECT_EQ("OK", status["HttpServer Health"].asString());
  EXPECT_TRUE(status.isMember("Build Status"));
  EXPECT_EQ("m1", ParseJson(Call("GET", "/status?noflush=0").body)["Status"][0].asString());
  EXPECT_FALSE(ParseJson(Call("GET", "/status").body).isMember("Status"));

  kstr::diag::KxInspector inspector;
  ASSERT_TRUE(kstr::diag::KxDiagManager::Inspect("RuleDesk.ApiService", inspector));
  const auto& values = inspector.GetValues();
  ASSERT_EQ(17u, values.size());
  EXPECT_EQ("Number of Status calls: ", values[1].first);
  EXPECT_EQ("3", values[1].second);
  EXPECT_EQ("Number of GetStatusCalls calls: ", values[12].first);
  EXPECT_EQ("0", values[12].second);
}

TEST_F(ApiServiceTest, StartRefusedWhileAnotherTransactionHoldsTheBroker) {
  m_bridge->held = "held-1";
  StartService();
  const auto start = Call("POST", "/start");
  EXPECT_EQ(409, start.status);
  // The id that holds the broker is no caller's business.
  EXPECT_EQ("Transaction in progress - Another transaction ID already exists",
            ParseJson(start.body)["Error"][0].asString());
  EXPECT_EQ(std::string::npos, start.body.find("held-1"));
}

TEST_F(ApiServiceTest, StartWithoutAnExpiredIdClearsTheManager) {
  StartService();
  ASSERT_EQ(200, Call("POST", "/start").status);
  ASSERT_EQ(200, Call("POST", "/start").status);  // no expired ID: t1 goes
  EXPECT_EQ(std::vector<std::string>{"t2"}, m_service->GetTransactionManager()->GetTransactionIds());
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.expired = "t2"; });
  ASSERT_EQ(200, Call("POST", "/start").status);
  EXPECT_EQ(std::vector<std::string>{"t3"}, m_service->GetTransactionManager()->GetTransactionIds());
}

TEST_F(ApiServiceTest, CategoryQueries) {
  StartService();
  struct Row {
    std::string query;
    int status;
    std::string name;  // or the error text
    int id;
  };
  const std::vector<Row> rows = {
      {"?transactionid=foo&catname=FoO", 200, "FoO", 7},  // echoed as written
      {"?CatName=%4Bid", 200, "Kid", 8},                  // a child; key and escapes decoded
      {"?catname=grand", 400, "catID for category name 'grand' not found", 0},
      {"?catname=&catid=8", 200, "Kid", 8},
      {"?catname=nope&catid=8", 400, "catID for category name 'nope' not found", 0},
      {"?catid=11", 200, "Other", 11},
      {"?catid=9", 400, "CatName for category Id 9 not found", 0},
      {"?catid=%22%20%22", 400, "No category name or id found", 0},
      {"", 400, "No category name or id found", 0},
      {"?catid=abc", 500, "", 0},
      {"?catid=70000", 500, "", 0},
      {"?catid=%2C00000", 500, "", 0},  // overflowed a signed int in Boost's converter
  };
  for (const Row& row : rows) {
    const auto answer = Call("GET", "/urls" + row.query);
    EXPECT_EQ(row.status, answer.status) << row.query;
    if (row.status == 200) {
      const Json::Value json = ParseJson(answer.body);
      EXPECT_EQ(row.name, json["Category Name"].asString()) << row.query;
      EXPECT_EQ(row.id, json["Category ID"].asInt()) << row.query;
      EXPECT_EQ("http://cat" + std::to_string(row.id) + ".example", json["URLs"][0].asString());
    } else if (row.status == 400) {
      EXPECT_EQ(row.name, ParseJson(answer.body)["Error"][0].asString()) << row.query;
    }
  }
  // A value of blanks and double quotes only is an empty value.
  try {
    m_service->FindValueForKey("catid", "?catid=\" \"&x=1");
    ADD_FAILURE();
  } catch (const JsonExceptions::KeyNotFoundError& e) {
    EXPECT_STREQ("No value found - invalid length", e.what());
  }
  EXPECT_EQ("7", m_service->FindValueForKey("catid", "?catid=7&x=1"));
  // Categories ignore the body.
  const auto all = Client().Call("GET", "/api/web/v1/categories/all", "api:pw", "{\"x\": 1}");
  EXPECT_EQ(2u, ParseJson(all.body)["Categories"].size());
  EXPECT_EQ("Foo", ParseJson(Call("GET", "").body)["Categories"][0]["Category Name"].asString());
}

TEST_F(ApiServiceTest, ConcurrentCommandsOnOneTransaction) {
  StartService();
  ASSERT_EQ(200, Call("POST", "/start").status);
  // On the heap and owned by the hook: the server's thread may still leave
  // the wait after the test's stack is gone.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  auto hook = [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (gate->entered) return;  // only the first request waits
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
  };
  m_bridge->Change([&](apiservicetest::FakeDataBridge& b) { b.onApiCategories = hook; });
  const std::string body = "{\"Transaction ID\": \"t1\", \"Categories\": [{\"Category Name\": \"A\"}]}";
  std::atomic<int> first{0};
  std::thread t([&] { first = Call("POST", "", body).status; });
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->entered; }));
  }
  const int second = Call("POST", "", body).status;
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->release = true;
  }
  gate->cv.notify_all();
  t.join();
  EXPECT_EQ(200, first);
  EXPECT_EQ(409, second);
}

TEST_F(ApiServiceTest, StopClearsOpenTransactionsInOrderAndKeepsThem) {
  StartService();
  Transaction b("b"), a("a");
  m_service->GetTransactionManager()->SetTransaction(b);
  m_service->GetTransactionManager()->SetTransaction(a);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.clearFails = {"a"}; });
  m_service->Stop();
  const auto cleared = m_bridge->Cleared();
  ASSERT_GE(cleared.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), std::vector<std::string>(cleared.end() - 2, cleared.end()));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), m_service->GetTransactionManager()->GetTransactionIds());
}

TEST_F(ApiServiceTest, StartReplacesAGivenRestService) {
  auto given = std::make_unique<ApiRestService>();
  ApiRestService* before = given.get();
  MakeService(std::move(given));
  EXPECT_EQ(before, m_service->GetRestService());
  m_service->Init();
  m_service->Start();
  EXPECT_NE(before, m_service->GetRestService());
  EXPECT_EQ(403, Call("GET", "", "", "").status);
}

// Credentials from the broker's own objects.
TEST_F(ApiServiceTest, CredentialsFromTheBrokerAndTheirRevocation) {
  kxtest::BrokerFixture fx;
  fx.Root().ApiCredential("api-user", kstr::MakePassword("s3cret")).ApiCredential("second", kstr::MakePassword("two"));
  fx.CommitSeed();
  auto ws = fx.NewWorkspace();
  auto view = ws->CreateView();
  std::vector<kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IApiCredential>> objects;
  auto all = view->GetAllObjects<kstr::PolicyBroker::MXE::IApiCredential>();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) objects.push_back(it.Current());
  ASSERT_EQ(2u, objects.size());
  ApiDefinitions::Creds_t creds;
  for (const auto& o : objects) creds.push_back({o->GetUserName(), o->GetPassword()});
  m_bridge->SetCredentials(creds);
  StartService();

  const std::string user = creds[0].m_username;
  for (const std::string& pw : {std::string("s3cret"), std::string("s3cret!"), std::string(""), std::string("NULL"),
                               std::string("s3cr\xC3\xA9t"), std::string("two")}) {
    const bool accepted = objects[0]->CheckPassword(kstr::MakePassword(pw));
    EXPECT_EQ(accepted ? 200 : 403, Call("GET", "", "", user + ":" + pw).status) << pw;
  }
  EXPECT_EQ(403, Call("GET", "", "", creds[1].m_username + ":two").status);  // only the first is set

  // A clear text where the stored form belongs never matches.
  m_bridge->SetCredentials({ApiDefinitions::Credential{"plain", kstr::MakePassword("plain")}});
  m_service->OnChangeApiCredentials();
  EXPECT_EQ(403, Call("GET", "", "", "plain:plain").status);

  // A broker outage keeps the pair; a removed or emptied credential revokes it.
  m_bridge->SetCredentials(creds);
  m_service->OnChangeApiCredentials();
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.credentialsFail = true; });
  m_service->OnChangeApiCredentials();
  EXPECT_EQ(200, Call("GET", "", "", user + ":s3cret").status);
  m_bridge->Change([](apiservicetest::FakeDataBridge& b) { b.credentialsFail = false; });
  m_bridge->SetCredentials({ApiDefinitions::Credential{user, kstr::Password()}});
  m_service->OnChangeApiCredentials();
  EXPECT_EQ(403, Call("GET", "", "", user + ":s3cret").status);
  m_bridge->SetCredentials(creds);
  m_service->OnChangeApiCredentials();
  EXPECT_EQ(200, Call("GET", "", "", user + ":s3cret").status);
  m_bridge->SetCredentials({});
  m_service->OnChangeApiCredentials();
  EXPECT_EQ(403, Call("GET", "", "", user + ":s3cret").status);
  ws->CleanupBackgroundThread();
}

// Requests never see a mix of two pairs while the pairs are swapped.
TEST_F(ApiServiceTest, CredentialSwapsUnderLoad) {
  const ApiDefinitions::Credential a{"userA", resttest::Stored("passA", 1)};
  const ApiDefinitions::Credential b{"userB", resttest::Stored("passB", 1)};
  m_bridge->SetCredentials({a});
  StartService();
  std::atomic<int> running{8}, bad{0}, good{0};
  std::vector<std::thread> clients;
  const std::vector<std::string> auths = {"userA:passA", "userB:passB", "userA:passB", "userB:passA"};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string& auth = auths[(t + i) % 4];
        const int status = Call("GET", "", "", auth).status;
        const bool mixed = auth == auths[2] || auth == auths[3];
        if (status == 200 && !mixed) ++good;
        if (!(status == 403 || (status == 200 && !mixed))) ++bad;
      }
      --running;
    });
  }
  int swaps = 0;
  while (running > 0 || swaps < 1000) {
    m_bridge->SetCredentials({(swaps % 2) ? a : b});
    m_service->OnChangeApiCredentials();
    ++swaps;
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(0, bad);
  EXPECT_GE(swaps, 1000);
  EXPECT_GT(good, 0);
}

}  // namespace apiservice_test
