#include "RuleDesk.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "ApiIniParameters.h"
#include "ClearPassword.h"
#include "ArbiterProcess.h"
#include "IApiCredential.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"
#include "KxBROVLEPassword.h"
#include "KxServiceAppStatus.h"
#include "KxUTF8String.h"
#include "Library.h"
#include "Password.h"
#include "PolicySeeder.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "KxUniqueID.h"
#include "ScopedSingleton.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "CurlRequest.h"
#include "PortReservation.h"
#include "WaitFor.h"

using namespace kstr::PolicyBroker;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RuleDeskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    CATENGINE_INI_FILEPATH = m_enginePath;
  }
  kxtest::TempCwd m_cwd;
  kxtest::ScopedSingleton<ApiIniParameters> m_params{nullptr};
  KxUniqueID m_ids{"kestrion.ini"};
  kxtest::ScopedSingleton<KxUniqueID> m_idSlot{&m_ids};
  std::string m_enginePath = CATENGINE_INI_FILEPATH;
};

TEST_F(RuleDeskTest, PortsAreTheRestPortAndTheEnginePort) {
  // The recorded list: the defaults are those a running demo may listen on,
  // so the list is compared as recorded, not as the check finds it.
  struct {
    const char* engineIni;  // null: no file
    KxServiceAppStatus::Ports_t ports;
  } cases[] = {
      {nullptr, {15873, 17868}},
      {"ServerPort=80\n", {15873, 17868}},
      {"ServerPort=70000\n", {15873, 17868}},
      {"ServerPort=x\n", {15873, 17868}},
      {"[Server]\nServerPort=17999\n", {15873, 17999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineIni ? c.engineIni : "no file");
    CATENGINE_INI_FILEPATH = m_cwd.path() + "/KxUrlQuery.ini";
    if (c.engineIni) kxtest::WriteFile(CATENGINE_INI_FILEPATH, c.engineIni);
    RuleDesk app;
    app.SetPorts();
    EXPECT_EQ(app.GetPorts(), c.ports);
    std::remove(CATENGINE_INI_FILEPATH.c_str());
  }
  // The check reports both when neither listens: ports held here, bound
  // and not listening, refuse every connection.
  delete ApiIniParameters::Slot();
  ApiIniParameters::Slot() = nullptr;
  const kxtest::PortReservation rest, engine;
  kxtest::WriteFile("ApiParameters.ini", "[Api]\nRestServerPort=" + std::to_string(rest.Port()) + "\n");
  CATENGINE_INI_FILEPATH = m_cwd.path() + "/KxUrlQuery.ini";
  kxtest::WriteFile(CATENGINE_INI_FILEPATH, "[Server]\nServerPort=" + std::to_string(engine.Port()) + "\n");
  {
    RuleDesk app;
    app.SetPorts();
    EXPECT_EQ(app.CheckPorts(), (KxServiceAppStatus::Ports_t{rest.Port(), engine.Port()}));
  }
  std::remove(CATENGINE_INI_FILEPATH.c_str());
  CATENGINE_INI_FILEPATH = m_cwd.path() + "/missing/KxUrlQuery.ini";
  RuleDesk app;
  app.SetPorts();
  std::ifstream created(CATENGINE_INI_FILEPATH);
  EXPECT_FALSE(created.good());
}

TEST_F(RuleDeskTest, UniqueIdLivesInKestrionIni) {
  RuleDesk app;
  EXPECT_EQ(app.GetApplicationUid(), L"");
  EXPECT_TRUE(app.SetApplicationUid(L"abc-1"));
  EXPECT_EQ(app.GetApplicationUid(), L"abc-1");
  EXPECT_NE(ReadAll("kestrion.ini").find("abc-1"), std::string::npos);
  EXPECT_TRUE(app.RemoveApplicationUid(L"something else"));
  EXPECT_EQ(app.GetApplicationUid(), L"");
  EXPECT_EQ(app.GetApplicationName(), L"Rule Desk");
  EXPECT_EQ(app.GetServiceName(), L"Rule Desk");
}

// The real program over the simulated policy server, whose configuration
// service names a policy broker running in console mode over SQLite.
class RuleDeskProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_apiPassword = RandomText();
    m_broker = std::make_unique<kxtest::ArbiterProcess>(ARBITER_PROGRAM, ARBITER_CATALOG, 0,
                                                        "adapter = DbSqlite\nserver = policy.db",
                                                        std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"});
    m_port = m_broker->Port();
    const std::string seed = R"({"users": [{"name": "ruledesk", "password": "ruledesk-pw"}], "logon": "ruledesk",
      "webFiltering": {"name": "Web Filtering",
        "apiCredentials": [{"user": "api", "password": ")" + m_apiPassword + R"("}],
        "rootRole": {"name": "Root",
          "categories": [{"number": 10, "name": "Sport"},
                         {"number": 1899, "name": "Custom A", "addedByApi": true},
                         {"number": 1900, "name": "Custom B", "addedByApi": true, "parent": 1899}],
          "customUrls": [{"category": 1899, "urls": ["a.example", "b.example"]}],
          "customIps": [{"category": 1899, "ips": ["10.0.0.5-10.0.0.9"]}],
          "subRoles": [{"name": "Super Administrator", "subRoles": [{"name": "Sales",
                        "categories": [{"number": 1950, "name": "Sales list", "addedByApi": true}]}]}]}}})";
    kxtest::WriteFile("seed.json", seed);
    {
      PolicyDB::SqlDatastore store(std::make_unique<PolicyDB::SqliteConnection>(m_broker->Directory() + "/policy.db"));
      store.SetHashIterations(1000);
      kxpeers::PolicySeeder::AddUsers(store, kxpeers::PolicySeeder::Parse(seed));
    }
    ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
    ASSERT_TRUE(m_broker->ExportTrustFile(m_cwd.path() + "/trust.pem"));
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\nBrokerTrustFile=" +
                                          m_cwd.path() + "/trust.pem\n");
    ASSERT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--broker", "127.0.0.1:" + std::to_string(m_port), "seed.json"},
                                    m_cwd.path() + "/pbseed.log"))
        << ReadAll("pbseed.log");

    const std::string password =
        makeString(KxBROVLEPassword(makeWideString("ruledesk-pw"), false).GetEncryptedPassword());
    kxtest::WriteFile("policyserver.json",
                      "{ \"applications\": { \"Rule Desk\": \"uid-1\" },\n"
                      "  \"arbiter\": { \"brokers\": [], \"connection\": { \"host\": \"127.0.0.1\", \"port\": " +
                          std::to_string(m_port) + ", \"username\": \"ruledesk\", \"password\": \"" + password +
                          "\", \"language\": \"en\", \"country\": \"US\", \"waitTime\": 5, \"retryTime\": 1 } } }\n");
    kxtest::WriteFile("RuleDeskSrv.crt", ReadAll(m_ca.ServerCertFile()));
    kxtest::WriteFile("RuleDeskSrv.key", ReadAll(m_ca.ServerKeyFile()));
    kxtest::WriteFile("ApiParameters.ini", "[Api]\nRestServerPort=" + std::to_string(m_restPort) + "\n");
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      kxtest::WaitProgram(m_pid);
    }
  }

  static std::string RandomText() {
    std::random_device rd;
    std::string text;
    for (int i = 0; i < 16; ++i) text += "abcdefghijkmnpqrstuvwxyz23456789"[rd() % 32];
    return text;
  }
  bool Logged(const std::string& text) { return ReadAll("run.log").find(text) != std::string::npos; }
  void StartRuleDesk() {
    m_pid = kxtest::StartProgram({RULEDESK_PROGRAM}, m_cwd.path() + "/run.log");
    ASSERT_GT(m_pid, 0);
    ASSERT_TRUE(kxtest::WaitFor([&] { return Logged("RunApp() - InitBaseServices() finished with: 0"); }, 60000))
        << ReadAll("run.log");
  }
  kxtest::CurlAnswer Call(const std::string& method, const std::string& route, const std::string& user) {
    return kxtest::Curl(m_cwd.path(), "https://127.0.0.1:" + std::to_string(m_restPort) + "/api/web/v1/categories" + route,
                        {"--cacert", m_ca.CaCertFile(), "-u", user, "-X", method});
  }
  kxtest::CurlAnswer Send(const std::string& method, const std::string& route, const std::string& body) {
    return kxtest::Curl(m_cwd.path(), "https://127.0.0.1:" + std::to_string(m_restPort) + "/api/web/v1/categories" + route,
                        {"--cacert", m_ca.CaCertFile(), "-u", Api(), "-X", method, "-H",
                         "Content-Type: application/json", "--data", body});
  }
  // Starts a transaction, sends the bodies (each naming it as %T) and commits.
  void Transaction(const std::vector<std::pair<std::string, std::string>>& requests) {
    const auto start = Call("POST", "/start", Api());
    ASSERT_EQ(start.status, 200) << start.body;
    Json::Value doc;
    std::istringstream in(start.body);
    Json::CharReaderBuilder b;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(b, in, &doc, &errors));
    const std::string id = doc["Transaction ID"].asString();
    for (const auto& r : requests) {
      std::string body = r.second;
      body.replace(body.find("%T"), 2, id);
      const std::size_t space = r.first.find(' ');
      const auto answer = Send(r.first.substr(0, space), r.first.substr(space + 1), body);
      ASSERT_EQ(answer.status, 200) << r.first << " " << body << " " << answer.body;
    }
    const auto commit = Call("POST", "/commit?transactionid=" + id, Api());
    ASSERT_EQ(commit.status, 200) << commit.body;
  }
  bool StatusHas(const std::string& text) {
    return Call("GET", "/status?noflush=T", Api()).body.find(text) != std::string::npos;
  }
  std::string Api() const { return "api:" + m_apiPassword; }
  // A workspace of the test's own on the broker.
  IWorkspacePtr Logon() {
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    return Library::CreateWorkspace("127.0.0.1", m_port, Identity("ruledesk"), kstr::MakePassword("ruledesk-pw"),
                                    kstr::LangID());
  }

  static void DeleteApiCredentials(const IWorkspacePtr& ws) {
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<MXE::IApiCredential>()->GetIterator(); !it.AtEnd(); it.Next()) {
      it.Current()->Delete();
    }
    view->Checkin();
  }

  kxtest::TempCwd m_cwd;
  kxtest::TestCa m_ca;
  std::uint16_t m_port = 0;
  kxtest::PortReservation m_rest;  // RuleDesk binds beside it; held, no other process takes it
  const std::uint16_t m_restPort = m_rest.Port();
  std::string m_apiPassword;
  std::unique_ptr<kxtest::ArbiterProcess> m_broker;
  pid_t m_pid = -1;
};

TEST_F(RuleDeskProgramTest, ServesTheBrokersDataAndFollowsItsChanges) {
  StartRuleDesk();

  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const auto api = Call("GET", "", Api());
  EXPECT_NE(api.body.find("\"Custom A\""), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("1899"), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("\"API\""), std::string::npos) << api.body;
  EXPECT_EQ(api.body.find("Sport"), std::string::npos) << api.body;
  const auto all = Call("GET", "/all", Api());
  EXPECT_EQ(all.status, 200);
  for (const char* text : {"\"Valdermoor\"", "\"Sport\"", "\"Sales\"", "\"Sales list\""}) {
    EXPECT_NE(all.body.find(text), std::string::npos) << text << all.body;
  }
  const auto urls = Call("GET", "/urls?catid=1899", Api());
  EXPECT_EQ(urls.status, 200);
  for (const char* text : {"a.example", "b.example", "10.0.0.5"}) {
    EXPECT_NE(urls.body.find(text), std::string::npos) << text << urls.body;
  }
  EXPECT_EQ(Call("GET", "", "api:wrong").status, 403);

  // Transactions held by the broker.
  const auto first = Call("POST", "/start", Api());
  ASSERT_EQ(first.status, 200) << first.body;
  Json::Value doc;
  std::istringstream in(first.body);
  Json::CharReaderBuilder b;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(b, in, &doc, &errors));
  const std::string id = doc["Transaction ID"].asString();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(std::count_if(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 0) << id;
  const auto second = Call("POST", "/start", Api());
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("Transaction in progress - Another transaction ID already exists"), std::string::npos)
      << second.body;
  EXPECT_EQ(second.body.find(id), std::string::npos) << second.body;  // the holder's key stays its own
  const auto rollback = Call("POST", "/rollback?transactionid=" + id, Api());
  EXPECT_EQ(rollback.status, 200) << rollback.body;
  EXPECT_NE(rollback.body.find("Rollback Time"), std::string::npos) << rollback.body;
  EXPECT_EQ(Call("POST", "/start", Api()).status, 200);

  const auto status = Call("GET", "/status", Api());
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"HttpServer Health\" : \"OK\""), std::string::npos) << status.body;
  for (const char* text : {"Build Status", "Total categories from last call",
                           "Total data fetch errors", "Total locked transaction errors"}) {
    EXPECT_NE(status.body.find(text), std::string::npos) << text << status.body;
  }

  // The credential deleted through another client stops working once the
  // change has arrived; a new one works once it has arrived.
  IWorkspacePtr ws = Logon();
  DeleteApiCredentials(ws);
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 403; }, 30000)) << ReadAll("run.log");
  {
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    view->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->AddApiCredential("api2", kstr::MakePassword("new-pw"));
    view->Checkin();
  }
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", "api2:new-pw").status == 200; }, 30000))
      << ReadAll("run.log");

  const int st = kxtest::RunProgram({RULEDESK_PROGRAM, "-s"}, m_cwd.path() + "/status.log");
  EXPECT_EQ(st, KxServiceAppStatus::NOT_RESPONDING) << ReadAll("status.log");
  EXPECT_NE(ReadAll("status.log").find("Cannot connect to ports: 17868, "), std::string::npos) << ReadAll("status.log");
  kill(m_pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(m_pid), 0);
  m_pid = -1;
  EXPECT_NE(ReadAll("run.log").find("Rule Desk Shutdown"), std::string::npos);
}

// The broker keeps its sessions in its store, so a restart on the same port
// and store is transparent to the connected client: no reconnection is needed.
TEST_F(RuleDeskProgramTest, CommittedTransactionsChangeTheBroker) {
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");

  // A transaction's result lines last only until the next rebuild replaces
  // them, and its own commit queues one, so the checks wait on what stays;
  // the line texts are covered by the data bridge's unit tests.
  Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Shops API"}]})"}});
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("Shops API") != std::string::npos; },
                              30000));
  const auto listed = Call("GET", "", Api());
  EXPECT_NE(listed.body.find("19"), std::string::npos) << listed.body;

  Transaction({{"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "Shops API", "URLs": ["shop.example"]})"},
               {"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "Shops API", "IPs": ["192.0.2.0/28"]})"}});
  std::string urls;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    urls = Call("GET", "/urls?catname=Shops%20API", Api()).body;
    return urls.find("192.0.2.0-192.0.2.15") != std::string::npos;
  }, 30000)) << urls;
  for (const char* text : {"ftp://shop.example", "http://shop.example", "https://shop.example"})
    EXPECT_NE(urls.find(text), std::string::npos) << text << urls;

  Transaction({{"DELETE /urls", R"({"Transaction ID": "%T", "Category Name": "Shops API", "URLs": ["*"]})"},
               {"DELETE ", R"({"Transaction ID": "%T", "Category Names": ["Shops API"]})"}});
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("Shops API") == std::string::npos; },
                              30000)) << ReadAll("run.log");

  Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Orphan", "Parent": 4242}]})"}});
  const std::string refused = "Parent category ID: 4242 doesn't exist in role: Root";
  EXPECT_TRUE(kxtest::WaitFor([&] { return StatusHas(refused) || Logged(refused); }, 30000))
      << Call("GET", "/status?noflush=T", Api()).body << ReadAll("run.log");
  EXPECT_EQ(Call("GET", "/all", Api()).body.find("Orphan"), std::string::npos);
}

const char kReplayedCategory[] = R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Replayed"}]})";
const char kReplayedUrl[] = R"({"Transaction ID": "%T", "Category Name": "Replayed", "URLs": ["shop.example"]})";

// A large commit whose broker write the test can catch under way: the
// invoker's debug lines say when its check-outs have begun.
class RuleDeskProgramCrashTest : public RuleDeskProgramTest {
 protected:
  void SetUp() override {
    RuleDeskProgramTest::SetUp();
    kxtest::WriteFile("diag.ini", "[Levels]\nRuleDesk.DataBridge.Invoker=10000\n");
  }
  // Commits `count` new categories "<prefix> <n>" in one transaction.
  void CommitMany(const std::string& prefix, int count) {
    std::string body = R"({"Transaction ID": "%T", "Categories": [)";
    for (int i = 0; i < count; ++i) {
      body += (i ? "," : "") + std::string(R"({"Category Name": ")") + prefix + " " + std::to_string(i) + "\"}";
    }
    Transaction({{"POST ", body + "]}"}});
  }
  std::size_t CategoryCommandsRun() {
    const std::string log = ReadAll("run.log");
    std::size_t n = 0;
    for (std::size_t at = log.find("Processing command, type: 1"); at != std::string::npos;
         at = log.find("Processing command, type: 1", at + 1)) {
      ++n;
    }
    return n;
  }
  // Commits `count` new categories "<prefix> <n>" and waits until their
  // broker write is under way: the root role checked out, a few commands run.
  void CommitManyAndCatchTheWrite(const std::string& prefix, int count) {
    const std::size_t before = CategoryCommandsRun();
    CommitMany(prefix, count);
    ASSERT_TRUE(kxtest::WaitFor([&] { return CategoryCommandsRun() >= before + 5; }, 60000)) << ReadAll("run.log");
  }
  // How often each listed API category name occurs.
  std::map<std::string, int> Listed() {
    std::map<std::string, int> names;
    Json::Value doc;
    std::istringstream in(Call("GET", "", Api()).body);
    Json::CharReaderBuilder b;
    std::string errors;
    if (!Json::parseFromStream(b, in, &doc, &errors)) return names;
    std::function<void(const Json::Value&)> walk = [&](const Json::Value& v) {
      if (v.isObject()) {
        if (v.isMember("Category Name") && v.isMember("Category Owner")) ++names[v["Category Name"].asString()];
        for (const auto& key : v.getMemberNames()) {
          if (key != "Sub Categories" && key != "SubCategories") walk(v[key]);
        }
      } else if (v.isArray()) {
        for (const auto& e : v) walk(e);
      }
    };
    walk(doc);
    return names;
  }
  // Waits until `count` categories named "<prefix>..." are listed, and
  // checks that none is listed twice.
  void WaitAllListedOnce(const std::string& prefix, int count, std::map<std::string, int>& names) {
    int twice = 0;
    ASSERT_TRUE(kxtest::WaitFor([&] {
      names = Listed();
      twice = 0;
      return CountWithPrefix(names, prefix, &twice) == count;
    }, 120000)) << names.size() << " listed\n" << ReadAll("run.log");
    EXPECT_EQ(twice, 0);
  }
  int CountWithPrefix(const std::map<std::string, int>& names, const std::string& prefix, int* twice) {
    int n = 0;
    for (const auto& entry : names) {
      if (entry.first.rfind(prefix, 0) != 0) continue;
      ++n;
      if (entry.second > 1) ++*twice;
    }
    return n;
  }
};

// Killed while it writes an acknowledged commit to the broker: the restart
// ends the killed run's logon (its check-outs go with it), replays the
// commit, and later commits work. Every category is listed, none twice.
TEST_F(RuleDeskProgramCrashTest, AKillDuringTheBrokerWriteLosesNothing) {
  const int count = 400;
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  ASSERT_NO_FATAL_FAILURE(CommitManyAndCatchTheWrite("Bulk", count));
  kill(m_pid, SIGKILL);
  kxtest::WaitProgram(m_pid);
  m_pid = -1;
  ASSERT_NE(ReadAll("RuleDesk.logons"), "") << "killed after the logon ended: the commit was too quick";
  std::rename("run.log", "run1.log");

  StartRuleDesk();
  EXPECT_TRUE(kxtest::WaitFor([&] { return Logged("Ended a broker logon an earlier commit left"); }, 30000))
      << ReadAll("run.log");
  std::map<std::string, int> names;
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Bulk ", count, names));
  // Nothing the killed run left holds a later commit off.
  Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "After Kill"}]})"}});
  EXPECT_TRUE(kxtest::WaitFor([&] { return Listed().count("After Kill") != 0; }, 60000)) << ReadAll("run.log");
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Bulk ", count, names));
  EXPECT_EQ(names["After Kill"], 1);
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAll("RuleDesk.logons").empty(); }));
  EXPECT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }))
      << Call("GET", "/status?noflush=T", Api()).body;
  EXPECT_EQ(ReadAll("RuleDesk.txids"), "");
}

// A stop during the broker write ends the program within a few seconds:
// the commit stops short of its check-in and the journal keeps it. A
// journaled commit the broker already holds counts as applied at the next
// start: no duplicate, no failure, its journal file gone.
TEST_F(RuleDeskProgramCrashTest, AStopDuringTheBrokerWriteResumesAndReplaysAreIdempotent) {
  const int count = 400;
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  Transaction({{"POST ", kReplayedCategory}});
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("Replayed") != std::string::npos; }, 60000));
  Transaction({{"PUT /urls", kReplayedUrl}});
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "/urls?catname=Replayed", Api()).body.find("https://shop.example") !=
                                             std::string::npos; }, 60000));
  ASSERT_NO_FATAL_FAILURE(CommitManyAndCatchTheWrite("Stopped", count));
  const auto stopAsked = std::chrono::steady_clock::now();
  kill(m_pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
  m_pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("stopped before the broker had it; the journal keeps it")) << ReadAll("run.log");
  std::rename("run.log", "run1.log");

  // The first commit again, as a run cut off after its check-in leaves it.
  auto record = [](int type, const std::string& body) {
    return std::to_string(type) + " " + std::to_string(body.size()) + "\n" + body + "\n";
  };
  kxtest::WriteFile("RuleDesk.commit.applied-1",
                    "seq 1\n" + record(0, kReplayedCategory) + record(1, kReplayedUrl));
  StartRuleDesk();
  std::map<std::string, int> names;
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Stopped ", count, names));
  EXPECT_EQ(names["Replayed"], 1);
  EXPECT_TRUE(kxtest::WaitFor([&] { return access("RuleDesk.commit.applied-1", F_OK) != 0; }));
  const std::string urls = Call("GET", "/urls?catname=Replayed", Api()).body;
  for (const char* url : {"ftp://shop.example", "http://shop.example", "https://shop.example"}) {
    const auto first = urls.find(std::string(url) + "\"");
    EXPECT_NE(first, std::string::npos) << url << urls;
    EXPECT_EQ(urls.find(std::string(url) + "\"", first + 1), std::string::npos) << url << urls;
  }
  EXPECT_FALSE(Logged("exists on role")) << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }))
      << Call("GET", "/status?noflush=T", Api()).body;
}

TEST_F(RuleDeskProgramTest, FollowsTheBrokerAcrossARestart) {
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  EXPECT_EQ(0, m_broker->Stop());
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "/all", Api()).status == 200; }, 30000)) << ReadAll("run.log");
  EXPECT_EQ(Call("GET", "", Api()).status, 200);
  // Changes made after the restart still arrive.
  DeleteApiCredentials(Logon());
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 403; }, 30000)) << ReadAll("run.log");
}

TEST_F(RuleDeskProgramTest, ExitsWithoutTheBroker) {
  EXPECT_EQ(0, m_broker->Stop());
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, m_cwd.path() + "/run.log"), 1);
  EXPECT_TRUE(Logged("Rule Desk failed to initalize ")) << ReadAll("run.log");
  EXPECT_TRUE(Logged("Error thrown in ConnectOM()")) << ReadAll("run.log");
}

TEST(RuleDeskProgramStart, FailsWithoutKestrionIniOrApplicationObject) {
  kxtest::TempCwd cwd;
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, cwd.path() + "/run.log"), 1);
  EXPECT_NE(ReadAll("run.log").find("Error reading \"kestrion.ini\" file"), std::string::npos);
  EXPECT_EQ(kxtest::RunProgram({NOAPP_PROGRAM}, cwd.path() + "/noapp.log"), 1);
  EXPECT_EQ(ReadAll("noapp.log"), "You must create an Application singleton\n");
}

}  // namespace
