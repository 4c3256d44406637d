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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "ApiIniParameters.h"
#include "ClearPassword.h"
#include "ArbiterProcess.h"
#include "BrokerCallProxy.h"
#include "IApiCredential.h"
#include "IWebFiltering.h"
#include "IWorkspace.h"
#include "KxBROVLEPassword.h"
#include "KxServiceAppStatus.h"
#include "KxTimePeriod.h"
#include "KxUTF8String.h"
#include "Library.h"
#include "Password.h"
#include "PolicySeeder.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "KxUniqueID.h"
#include "ScopedSingleton.h"
#include "FolderRefusals.h"
#include "SmallDisk.h"
#include "Subprocess.h"
#include "DataBridge.h"
#include "TransactionJournal.h"
#include "ICustomizedUrl.h"
#include "IRole.h"
#include "ICategory.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "CatEngineSim.h"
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
    kxtest::WriteFile("ApiParameters.ini", Params());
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
  // "ApiParameters.ini" with `more` lines: the test's own port and folders,
  // nothing of the machine's.
  std::string Params(const std::string& more = "") const {
    return "[Api]\nRestServerPort=" + std::to_string(m_restPort) + "\nCDatabasePath=" + m_cwd.path() +
           "/CDatabase\nMasterDbPath=" + m_cwd.path() + "/master.db\n" + more;
  }
  bool Logged(const std::string& text) { return ReadAll("run.log").find(text) != std::string::npos; }
  // In `folder` (the test's working directory when empty), which holds
  // the program's files.
  void StartRuleDesk(const std::string& folder = "") {
    std::vector<std::string> args{RULEDESK_PROGRAM};
    if (!folder.empty()) args = {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", folder, RULEDESK_PROGRAM};
    m_pid = kxtest::StartProgram(args, m_cwd.path() + "/run.log");
    ASSERT_GT(m_pid, 0);
    ASSERT_TRUE(kxtest::WaitFor([&] { return Logged("RunApp() - InitBaseServices() finished with: 0"); }, 60000))
        << ReadAll("run.log");
  }
  // POST /start: its answer and headers (kept in the file `headFile`).
  std::pair<kxtest::CurlAnswer, std::string> StartWithHeaders(const std::string& headFile = "head.txt") {
    const std::string head = m_cwd.path() + "/" + headFile;
    const kxtest::CurlAnswer answer =
        kxtest::Curl(m_cwd.path(), "https://127.0.0.1:" + std::to_string(m_restPort) + "/api/web/v1/categories/start",
                     {"--cacert", m_ca.CaCertFile(), "-u", Api(), "-X", "POST", "-D", head});
    return {answer, ReadAll(head)};
  }
  // The lines of run.log from `from` on at WARN or ERROR that hold `text`.
  std::size_t Told(std::size_t from, const std::string& text) {
    std::size_t told = 0;
    std::istringstream lines(ReadAll("run.log").substr(from));
    for (std::string line; std::getline(lines, line);) {
      const bool level = line.find(" ERROR [") != std::string::npos || line.find(" WARN [") != std::string::npos;
      told += level && line.find(text) != std::string::npos;
    }
    return told;
  }
  // Whether the REST server answers within a minute: it starts after the
  // broker's absence is logged.
  bool RestListens() {
    return kxtest::WaitFor([&] { return Call("GET", "", Api()).status != 0; }, 60000);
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
  // POST /start: the new transaction's id; empty, a failure recorded, when refused.
  std::string StartTransaction() {
    const auto start = Call("POST", "/start", Api());
    EXPECT_EQ(start.status, 200) << start.body;
    Json::Value doc;
    std::istringstream in(start.body);
    Json::CharReaderBuilder b;
    std::string errors;
    if (start.status != 200 || !Json::parseFromStream(b, in, &doc, &errors)) return std::string();
    return doc["Transaction ID"].asString();
  }
  // Starts a transaction, sends the bodies (each naming it as %T) and commits.
  void Transaction(const std::vector<std::pair<std::string, std::string>>& requests) {
    const std::string id = StartTransaction();
    ASSERT_FALSE(id.empty());
    m_lastId = id;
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
  std::string m_lastId;  // of the last Transaction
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

  // A transaction's result lines last only until the next commit or
  // rebuild replaces them, so the checks wait on what stays;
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
    EXPECT_NE(urls.find(text), std::string::npos) << text << urls << ReadAll("run.log");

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

// How often `text` occurs in `body`.
std::size_t Occurrences(const std::string& body, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
  return n;
}

const char kReplayedCategory[] = R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Replayed"}]})";
const char kReplayedUrl[] = R"({"Transaction ID": "%T", "Category Name": "Replayed", "URLs": ["shop.example"]})";

// The database line after a commit names the commit's own transaction: the
// broker's notice of that commit queues no rebuild. Another writer's change
// still queues one, named as from another instance.
TEST_F(RuleDeskProgramTest, OnlyAnotherWritersChangeIsBuiltAsOneFromAnotherInstance) {
  kxtest::WriteFile("diag.ini", "[Levels]\nRuleDesk.ApiService=10000\n");
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string foreign = "for transaction Build triggered from another Management API instance";
  const std::string skipped = "only this instance's own commits changed the data";
  Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Own"}]})"}});
  const std::string own = "for transaction " + m_lastId;
  ASSERT_TRUE(kxtest::WaitFor([&] { return StatusHas(own) && Logged(skipped); }, 30000)) << ReadAll("run.log");
  const std::size_t before = ReadAll("run.log").size();
  {
    IWorkspacePtr ws = Logon();
    IViewPtr other = ws->CreateView(IWorkspace::LatestView);
    other->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Foreign"), 0)->SetAddedByAPI(true);
    other->Checkin();
  }
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAll("run.log").find(foreign, before) != std::string::npos; }, 30000))
      << ReadAll("run.log");
  EXPECT_EQ(Occurrences(ReadAll("run.log"), skipped), 1u) << ReadAll("run.log");
}

// Another writer's change of objects the custom database is not built from
// (the directory agent's, the filtering service's) before a commit of this
// instance leaves that commit's database line its own: the broker's notice
// of the commit queues no build "from another instance".
TEST_F(RuleDeskProgramTest, OtherWritersChangesOfOtherObjectsLeaveACommitsBuildItsOwn) {
  kxtest::WriteFile("diag.ini", "[Levels]\nRuleDesk.ApiService=10000\n");
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string foreign = "run transaction Build triggered from another Management API instance";
  const std::string skipped = "only this instance's own commits changed the data";
  const struct {
    const char* what;
    void (*change)(const kstr::refcnt_ptr<MXE::IRole>& root);
  } cases[] = {
      {"a role added", [](const kstr::refcnt_ptr<MXE::IRole>& root) {
         root->AddSubRole(kstr::LocString(kstr::LangID(), "Other role"));
       }},
      {"a risk class added", [](const kstr::refcnt_ptr<MXE::IRole>& root) {
         root->AddRiskClass(kstr::LocString(kstr::LangID(), "Other risk"), 4242);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = ReadAll("run.log").size();
    {
      IWorkspacePtr ws = Logon();
      IViewPtr other = ws->CreateView(IWorkspace::LatestView);
      c.change(other->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole());
      other->Checkin();
    }
    Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Own )" +
                               std::to_string(++n) + R"("}]})"}});
    const std::string own = "for transaction " + m_lastId;
    ASSERT_TRUE(kxtest::WaitFor([&] { return StatusHas(own) && ReadAll("run.log").find(skipped, before) != std::string::npos; },
                                30000))
        << ReadAll("run.log").substr(before);
    EXPECT_EQ(ReadAll("run.log").find(foreign, before), std::string::npos) << ReadAll("run.log").substr(before);
    EXPECT_TRUE(StatusHas(own));
  }
}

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
  struct Journaled {
    std::string id;
    ApiDefinitions::eREQUEST_TYPES_t type;
    std::string body;  // %T names the id
    std::vector<std::string> results;
  };
  // Writes the journal as a kill just after each of these commits' check-ins
  // leaves it: the commit and the record of its check-in, made of the views
  // the broker holds after change `after`, one per commit, in order.
  void JournalAsCheckedIn(std::uint32_t after, const std::vector<Journaled>& commits) {
    std::map<std::uint32_t, std::vector<TransactionJournal::Checkin::Change>> views;
    for (const ChangeRecord& r : Library::ChangesAfter(Logon(), after)) {
      views[r.GetViewID()].push_back(DataBridge::RecordedChange(r));
    }
    ASSERT_EQ(views.size(), commits.size());
    TransactionJournal journal(m_cwd.path() + "/");
    journal.Open();
    auto view = views.begin();
    for (const Journaled& c : commits) {
      std::string body = c.body;
      body.replace(body.find("%T"), 2, c.id);
      journal.WriteCommit(c.id, {{c.type, body}});
      TransactionJournal::Checkin checkin;
      checkin.after = after;
      checkin.changes = (view++)->second;
      for (const std::string& text : c.results) checkin.results.emplace_back(0, text);
      journal.WriteCheckin(c.id, checkin);
    }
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

// docs/operations.md, "Backing up the policy store": the backup while the
// broker runs (a wait until the API server's journal in "ruledesk" holds
// no commit, then the copy) and the restore with everything stopped, as an
// administrator types them in the store's folder.
const char kDocumentedWait[] =
    "(cd ruledesk || exit; for s in $(seq 300); do\n"
    "        ls RuleDesk.commit.* > /dev/null 2>&1 || exit 0\n"
    "        [ $s = 1 ] && echo \"Waiting until the broker has every commit the API server acknowledged (300 s at most)\"\n"
    "        sleep 1\n"
    "      done\n"
    "      echo \"No backup made: after 300 s the broker still lacks commits the API server acknowledged (ruledesk.log says why)\" >&2\n"
    "      exit 1)";
const char kDocumentedCopy[] = "(umask 077 && sqlite3 policy.db \".backup policy-backup.db\")";
const std::string kDocumentedBackup = std::string(kDocumentedWait) + " && " + kDocumentedCopy;
const char kDocumentedRestore[] =
    "mv policy.db policy.db.damaged && rm -f policy.db-wal policy.db-shm && cp policy-backup.db policy.db && "
    "sqlite3 policy.db \"DELETE FROM checkouts; DELETE FROM changelists; DELETE FROM sessions; DELETE FROM txids\"";

// The guide gives these very commands, each whole on its line, so what the
// test below shows is what an administrator types.
TEST(RuleDeskGuideTest, GivesTheBackupAndRestoreTheTestRuns) {
  const std::string guide = ReadAll(SOURCE_DIR "/docs/operations.md");
  ASSERT_FALSE(guide.empty());
  EXPECT_NE(guide.find("\n      " + kDocumentedBackup + "\n"), std::string::npos) << kDocumentedBackup;
  EXPECT_NE(guide.find("\n      " + std::string(kDocumentedRestore) + "\n"), std::string::npos) << kDocumentedRestore;
}

// A backup taken while a commit that makes categories holds its check-outs
// (the root role among them) and its logon, and another transaction is
// open: once restored as documented, no later commit or start waits for
// that work, which ended with the run that had it. Seconds to each listing
// are recorded.
TEST_F(RuleDeskProgramCrashTest, ABackupTakenDuringACommitHoldsNoLaterCommitOffOnceRestored) {
  const std::string store = m_broker->Directory();
  // `command` run by the shell in the store's folder; its exit code.
  const auto inStore = [&](const std::string& command) {
    return kxtest::RunProgram({"/bin/sh", "-c", "cd \"$0\" && " + command, store}, m_cwd.path() + "/sh.log");
  };
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::size_t before = CategoryCommandsRun();
  ASSERT_NO_FATAL_FAILURE(CommitMany("Bulk", 400));
  const std::string bulk = m_lastId;
  const std::string open = StartTransaction();
  ASSERT_FALSE(open.empty());
  ASSERT_TRUE(kxtest::WaitFor([&] { return CategoryCommandsRun() >= before + 5; }, 60000)) << ReadAll("run.log");
  // Held where it is: the backup sees its check-outs, whatever the machine's
  // pace. Only the copy: the documented wait ends before a commit
  // acknowledged after it, which may be under way at the copy as here.
  ASSERT_EQ(0, kill(m_pid, SIGSTOP));
  const int backedUp = inStore(kDocumentedCopy);
  ASSERT_EQ(0, kill(m_pid, SIGCONT));
  ASSERT_EQ(0, backedUp) << ReadAll("sh.log");
  ASSERT_EQ(Call("POST", "/rollback?transactionid=" + open, Api()).status, 200);
  ASSERT_EQ(0, inStore("sqlite3 -readonly policy-backup.db \"SELECT (SELECT COUNT(*) FROM checkouts WHERE kind = 1) "
                       "> 0, (SELECT COUNT(*) FROM txids), (SELECT COUNT(*) FROM sessions) > 0\" > open.txt"))
      << ReadAll("sh.log");
  ASSERT_EQ(ReadAll(store + "/open.txt"), "1|1|1\n") << "the backup holds no open commit: it was too quick";
  std::map<std::string, int> names;
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Bulk ", 400, names));
  // Listed once the notice of its check-in arrives, which may be before the
  // commit has ended its logon and dropped its journal record: stopped
  // then, the next run would replay it into the restored store.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return access(("RuleDesk.commit." + bulk).c_str(), F_OK) != 0 && ReadAll("RuleDesk.logons").empty();
  }, 60000)) << ReadAll("run.log");

  // The restore, everything stopped.
  kill(m_pid, SIGTERM);
  ASSERT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
  m_pid = -1;
  ASSERT_EQ(0, m_broker->Stop()) << m_broker->Log();
  ASSERT_EQ(0, inStore(kDocumentedRestore)) << ReadAll("sh.log");
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  std::rename("run.log", "run1.log");
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  EXPECT_FALSE(Logged("replaying them")) << ReadAll("run.log");

  const auto seconds = [](std::chrono::steady_clock::time_point since) {
    return std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  };
  auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Transaction(
      {{"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "Custom A", "URLs": ["restored.example"]})"}}));
  EXPECT_TRUE(kxtest::WaitFor([&] {
    return Call("GET", "/urls?catid=1899", Api()).body.find("https://restored.example") != std::string::npos;
  }, 60000)) << ReadAll("run.log");
  RecordProperty("url_listed_after_s", seconds(began));
  began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      Transaction({{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "After Restore"}]})"}}));
  const bool listed = kxtest::WaitFor([&] { return Listed().count("After Restore") != 0; }, 60000);
  if (!listed) {
    inStore("sqlite3 -readonly policy.db \"SELECT c.id, c.description, c.session, c.touched, k.type, k.id, k.kind "
            "FROM changelists c LEFT JOIN checkouts k ON k.changelist = c.id\" > held.txt");
  }
  EXPECT_TRUE(listed) << "change lists and check-outs:\n"
                      << ReadAll(store + "/held.txt") << Call("GET", "/status?noflush=T", Api()).body
                      << ReadAll("run.log") << m_broker->Log();
  RecordProperty("category_listed_after_s", seconds(began));
  EXPECT_FALSE(Logged("currently being edited")) << ReadAll("run.log");
}

// A stop during the broker write ends the program within a few seconds:
// the commit stops short of its check-in and the journal keeps it. A
// journaled commit the broker already holds counts as applied at the next
// start: no duplicate, no failure, its journal file gone.
TEST_F(RuleDeskProgramCrashTest, AStopDuringTheBrokerWriteResumesAndReplaysAreIdempotent) {
  const int count = 400;
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::uint32_t after = Library::LastChangeID(Logon());
  std::vector<Journaled> applied = {
      {"", ApiDefinitions::ADD_CATEGORIES, kReplayedCategory, {"Added category: Replayed, parent ID: 0"}},
      {"", ApiDefinitions::ADD_URLS_IPS, kReplayedUrl, {"Added 1 URLs to category: Replayed"}}};
  Transaction({{"POST ", kReplayedCategory}});
  applied[0].id = m_lastId;
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("Replayed") != std::string::npos; }, 60000));
  Transaction({{"PUT /urls", kReplayedUrl}});
  applied[1].id = m_lastId;
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "/urls?catname=Replayed", Api()).body.find("https://shop.example") !=
                                             std::string::npos; }, 60000));
  ASSERT_NO_FATAL_FAILURE(CommitManyAndCatchTheWrite("Stopped", count));
  const auto stopAsked = std::chrono::steady_clock::now();
  kill(m_pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
  m_pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("stopped before the broker confirmed it; the journal keeps it")) << ReadAll("run.log");
  std::rename("run.log", "run1.log");

  // The first two commits again, as a run cut off after their check-ins
  // leaves them. The stopped commit made no view of its own.
  ASSERT_NO_FATAL_FAILURE(JournalAsCheckedIn(after, applied));
  StartRuleDesk();
  std::map<std::string, int> names;
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Stopped ", count, names));
  EXPECT_EQ(names["Replayed"], 1);
  for (const Journaled& c : applied) {
    EXPECT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + c.id).c_str(), F_OK) != 0; }));
  }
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

// A second instance in the same directory while the first writes a commit
// and holds an open transaction: it exits at once, naming the first, and
// touches nothing of the first's: the commit lands whole, once; the open
// transaction commits.
TEST_F(RuleDeskProgramCrashTest, ASecondInstanceStopsAtOnceAndTouchesNothing) {
  const int count = 400;
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  ASSERT_NO_FATAL_FAILURE(CommitManyAndCatchTheWrite("Bulk", count));
  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty());

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, m_cwd.path() + "/second.log"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  const std::string second = ReadAll("second.log");
  EXPECT_NE(second.find("Rule Desk does not start: another instance (pid " + std::to_string(m_pid) + ") holds "),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("InitBaseServices"), std::string::npos) << second;
  EXPECT_NE(ReadAll("RuleDesk.txids").find(id), std::string::npos);

  std::map<std::string, int> names;
  ASSERT_NO_FATAL_FAILURE(WaitAllListedOnce("Bulk ", count, names));
  ASSERT_EQ(Send("POST", "", R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": "Still Open"}]})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/commit?transactionid=" + id, Api()).status, 200);
  EXPECT_TRUE(kxtest::WaitFor([&] { return Listed().count("Still Open") != 0; }, 60000)) << ReadAll("run.log");
  EXPECT_FALSE(Logged("Error clearing transaction")) << ReadAll("run.log");
  EXPECT_FALSE(Logged("Ended a broker logon an earlier commit left")) << ReadAll("run.log");
}

// Replays at a start find their own check-in in the broker, never a name or
// a text. Four commits of the killed run that the broker has (as a kill just
// after their check-ins leaves them) count as applied: the category they
// deleted, re-created by another writer since, stays; nothing is doubled and
// the URL delete is not misreported. Two it never checked in are made again:
// a URL present once is then there twice, and another writer's category of
// the same name refuses the second, which is reported.
TEST_F(RuleDeskProgramCrashTest, ReplaysFindTheirOwnCheckInNotANameOrAText) {
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const char kTwice[] = R"({"Transaction ID": "%T", "Category Name": "Custom A", "URLs": ["twice.example"]})";
  Transaction({{"PUT /urls", kTwice}});
  ASSERT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + m_lastId).c_str(), F_OK) != 0; }, 30000));
  const std::uint32_t after = Library::LastChangeID(Logon());
  std::vector<Journaled> landed = {
      {"", ApiDefinitions::ADD_CATEGORIES, R"({"Transaction ID": "%T", "Categories": [{"Category Name": "Kept"}]})",
       {"Added category: Kept, parent ID: 0"}},
      {"", ApiDefinitions::ADD_URLS_IPS,
       R"({"Transaction ID": "%T", "Category Name": "Kept", "URLs": ["k.example"], "IPs": ["192.0.2.1"]})",
       {"Added 1 URLs to category: Kept", "Added 1 IP addresses to category: Kept"}},
      {"", ApiDefinitions::DELETE_URLS_IPS,
       R"({"Transaction ID": "%T", "Category Name": "Kept", "URLs": ["*"], "IPs": ["192.0.2.1"]})",
       {"Deleted 3 URLs from category: Kept", "Deleted 1 IP addresses from category: Kept"}},
      {"", ApiDefinitions::DELETE_CATEGORIES, R"({"Transaction ID": "%T", "Category Names": ["Kept"]})",
       {"Deleted category: Kept"}},
  };
  const char* const routes[] = {"POST ", "PUT /urls", "DELETE /urls", "DELETE "};
  for (std::size_t i = 0; i < landed.size(); ++i) {
    Transaction({{routes[i], landed[i].body}});
    landed[i].id = m_lastId;
    ASSERT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + m_lastId).c_str(), F_OK) != 0; }, 30000))
        << ReadAll("run.log");
  }
  kill(m_pid, SIGKILL);
  kxtest::WaitProgram(m_pid);
  m_pid = -1;
  std::rename("run.log", "run1.log");
  ASSERT_NO_FATAL_FAILURE(JournalAsCheckedIn(after, landed));
  IWorkspacePtr ws = Logon();
  TransactionJournal journal(m_cwd.path() + "/");
  journal.Open();
  // Cut off before their check-ins.
  std::string twice = kTwice;
  twice.replace(twice.find("%T"), 2, "cut-1");
  journal.WriteCommit("cut-1", {{ApiDefinitions::ADD_URLS_IPS, twice}});
  journal.WriteCommit("cut-2", {{ApiDefinitions::ADD_CATEGORIES,
                                 R"({"Transaction ID": "cut-2", "Categories": [{"Category Name": "Twin"}]})"}});
  // Another writer's categories of the same names.
  {
    IViewPtr other = ws->CreateView(IWorkspace::LatestView);
    auto root = other->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
    for (const char* name : {"Kept", "Twin"}) {
      root->AddCategory(nullptr, kstr::LocString(kstr::LangID(), name), 0)->SetAddedByAPI(true);
    }
    other->Checkin();
  }

  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return access("RuleDesk.commit.cut-2", F_OK) != 0; }, 90000)) << ReadAll("run.log");
  for (const Journaled& l : landed) {
    EXPECT_TRUE(Logged("The broker has transaction " + l.id + " from an earlier attempt (view ")) << l.id;
  }
  std::map<std::string, int> names = Listed();
  EXPECT_EQ(names["Kept"], 1);
  EXPECT_EQ(names["Twin"], 1);
  const std::string kept = Call("GET", "/urls?catname=Kept", Api()).body;
  EXPECT_EQ(kept.find("k.example"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("192.0.2.1"), std::string::npos) << kept;
  const std::string custom = Call("GET", "/urls?catid=1899", Api()).body;
  EXPECT_EQ(Occurrences(custom, "https://twice.example\""), 2u) << custom;
  EXPECT_TRUE(Logged("Category name: Twin exists on role: Root for transaction cut-2")) << ReadAll("run.log");
  EXPECT_FALSE(Logged("No URLs associated")) << ReadAll("run.log");
  EXPECT_FALSE(Logged("Category name: Kept exists")) << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }))
      << Call("GET", "/status?noflush=T", Api()).body;
}

// The killed run's acknowledged commits apply before newer ones after the
// restart, though the first cannot apply at once (another writer holds the
// URLs it changes) and the REST server takes a newer commit meanwhile. One
// whose request no longer applies is refused whole and reported.
TEST_F(RuleDeskProgramTest, JournaledCommitsApplyBeforeNewerOnesAcrossARestart) {
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const char kAdd[] = R"({"Transaction ID": "%T", "Category Name": "Custom A", "URLs": ["order.example"]})";
  Transaction({{"PUT /urls", kAdd}});
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return Call("GET", "/urls?catid=1899", Api()).body.find("https://order.example") != std::string::npos;
  }, 30000));
  kill(m_pid, SIGKILL);
  kxtest::WaitProgram(m_pid);
  m_pid = -1;
  std::rename("run.log", "run1.log");
  {
    TransactionJournal journal(m_cwd.path() + "/");
    journal.Open();
    journal.WriteCommit("old-1", {{ApiDefinitions::DELETE_URLS_IPS,
                                   R"({"Transaction ID": "old-1", "Category Name": "Custom A", "URLs": ["order.example"]})"}});
    journal.WriteCommit("old-2", {{ApiDefinitions::ADD_URLS_IPS,
                                   R"({"Transaction ID": "old-2", "Category Name": "Custom A", "URLs": ["part.example"]})"},
                                  {ApiDefinitions::ADD_URLS_IPS,
                                   R"({"Transaction ID": "old-2", "Category Name": "Not There", "URLs": ["c.example"]})"}});
  }
  IWorkspacePtr ws = Logon();
  IViewPtr held = ws->CreateView(IWorkspace::LatestView);
  auto root = held->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
  for (auto it = root->GetCustomizedUrls()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetCategory()->GetExternalID() == 1899) it.Current()->Checkout();
  }

  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Logged("Exception caught: Failed to delete URLs"); }, 30000))
      << ReadAll("run.log");
  Transaction({{"PUT /urls", kAdd}});
  EXPECT_TRUE(StatusHas("\"Waiting Commits\" : 3")) << Call("GET", "/status?noflush=T", Api()).body;
  held->Revert(0);
  ASSERT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }, 90000))
      << Call("GET", "/status?noflush=T", Api()).body << ReadAll("run.log");
  const std::string urls = Call("GET", "/urls?catid=1899", Api()).body;
  for (const char* url : {"ftp://order.example\"", "http://order.example\"", "https://order.example\""})
    EXPECT_EQ(Occurrences(urls, url), 1u) << url << urls;
  EXPECT_EQ(urls.find("part.example"), std::string::npos) << urls;
  EXPECT_TRUE(Logged("A request of the committed transaction no longer applies (Category Not There is not an "
                     "API-managed category); none of the transaction was applied for transaction old-2"))
      << ReadAll("run.log");
  EXPECT_NE(access("RuleDesk.commit.old-1", F_OK), 0);
  EXPECT_NE(access("RuleDesk.commit.old-2", F_OK), 0);
}

// Another writer holds what the commits change, so none applies: once the
// most that may wait are acknowledged, a further commit is refused as a
// passing overload, nothing of it journaled; released, the waiting ones
// apply and the refused one is taken when committed again.
TEST_F(RuleDeskProgramTest, CommitsBeyondTheMostWaitingAreRefusedUntilTheyDrain) {
  kxtest::WriteFile("ApiParameters.ini", Params("MaxWaitingCommits=3\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  IWorkspacePtr ws = Logon();
  IViewPtr held = ws->CreateView(IWorkspace::LatestView);
  auto root = held->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
  for (auto it = root->GetCustomizedUrls()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetCategory()->GetExternalID() == 1899) it.Current()->Checkout();
  }
  const auto addUrl = [&](int n) {
    const std::string id = StartTransaction();
    EXPECT_FALSE(id.empty());
    const auto add = Send("PUT", "/urls", R"({"Transaction ID": ")" + id +
                                              R"(", "Category Name": "Custom A", "URLs": ["held)" +
                                              std::to_string(n) + R"(.example"]})");
    EXPECT_EQ(add.status, 200) << add.body;
    return id;
  };
  std::string waiting;
  for (int n = 1; n <= 3; ++n) {
    const std::string id = waiting = addUrl(n);
    const auto commit = Call("POST", "/commit?transactionid=" + id, Api());
    ASSERT_EQ(commit.status, 200) << commit.body;
    if (n == 1) {
      ASSERT_TRUE(kxtest::WaitFor([&] { return StatusHas("Waiting Reason"); }, 30000)) << ReadAll("run.log");
    }
  }
  const std::string refusedId = addUrl(4);
  const std::string head = m_cwd.path() + "/head.txt";
  const kxtest::CurlAnswer refused = kxtest::Curl(
      m_cwd.path(),
      "https://127.0.0.1:" + std::to_string(m_restPort) + "/api/web/v1/categories/commit?transactionid=" + refusedId,
      {"--cacert", m_ca.CaCertFile(), "-u", Api(), "-X", "POST", "-D", head});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(ReadAll(head).find("\r\nRetry-After: 5\r\n"), std::string::npos) << ReadAll(head);
  EXPECT_NE(refused.body.find("Too many commits wait: 3 acknowledged commits wait for the broker, the most "
                              "MaxWaitingCommits allows (the oldest: "),
            std::string::npos)
      << refused.body;
  EXPECT_NE(access(("RuleDesk.commit." + refusedId).c_str(), F_OK), 0);
  EXPECT_EQ(access(("RuleDesk.commit." + waiting).c_str(), F_OK), 0);
  EXPECT_TRUE(StatusHas("\"Waiting Commits\" : 3")) << Call("GET", "/status?noflush=T", Api()).body;
  EXPECT_EQ(Call("POST", "/commit?transactionid=" + refusedId, Api()).status, 503);
  EXPECT_EQ(Occurrences(ReadAll("run.log"), "Commits are refused: "), 1u) << "one warning per episode";
  EXPECT_EQ(Occurrences(ReadAll("run.log"), ": Error 503"), 0u) << "no line per refused commit";

  held->Revert(0);
  ASSERT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }, 90000))
      << Call("GET", "/status?noflush=T", Api()).body << ReadAll("run.log");
  const auto again = Call("POST", "/commit?transactionid=" + refusedId, Api());
  EXPECT_EQ(again.status, 200) << again.body;
  std::string urls;
  EXPECT_TRUE(kxtest::WaitFor([&] {
    urls = Call("GET", "/urls?catid=1899", Api()).body;
    for (int n = 1; n <= 4; ++n) {
      if (urls.find("https://held" + std::to_string(n) + ".example") == std::string::npos) return false;
    }
    return true;
  }, 30000)) << urls << ReadAll("run.log");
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
  // The stop ends every thread, that of the workspace the reconnection
  // replaced too (ThreadSanitizer fails the exit of a process that leaves
  // one unjoined).
  kill(m_pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
  m_pid = -1;
}

// A TLS client of the API from 127.0.0.1 (the certificate is not checked).
class ApiTlsClient {
 public:
  explicit ApiTlsClient(std::uint16_t port) : m_ctx(SSL_CTX_new(TLS_client_method())), m_ssl(SSL_new(m_ctx)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit = {20, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_up = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(m_ssl, m_fd) == 1 &&
           SSL_connect(m_ssl) == 1;
  }
  ~ApiTlsClient() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
    ::close(m_fd);
  }
  ApiTlsClient(const ApiTlsClient&) = delete;
  ApiTlsClient& operator=(const ApiTlsClient&) = delete;

  // The status of a GET of `path` with these Basic credentials (base64);
  // 0 without an answer. Reads the whole answer, so the connection can
  // carry the next.
  int Get(const std::string& path, const std::string& credentials) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
    if (!m_up || SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) <= 0) return 0;
    std::string answer;
    char buf[4096];
    std::size_t end = std::string::npos;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(m_ssl, buf, sizeof buf);
      if (n <= 0) return 0;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t length = answer.find("Content-Length: ");
    const std::size_t body = length == std::string::npos ? 0 : std::stoul(answer.substr(length + 16));
    while (answer.size() < end + 4 + body) {
      const int n = SSL_read(m_ssl, buf, sizeof buf);
      if (n <= 0) return 0;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(answer.c_str() + 9);
  }

 private:
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  int m_fd = -1;
  bool m_up = false;
};

// Forty clients of the API's own address loop on wrong passwords, each try
// on a new connection: once throttled they are answered at once and hold
// no connection while they wait, so the right password of a client of that
// address, found right before, is answered within 3 s every time, and a
// new connection of that address gets in.
TEST_F(RuleDeskProgramTest, ARightPasswordIsAnsweredWhileWrongOnesLoopFromTheSameAddress) {
  // A client writing to a connection the server has closed sees EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string path = "/api/web/v1/categories/status?noflush=T";
  const std::string pair = "api:" + m_apiPassword;
  std::string right(4 * ((pair.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&right[0]), reinterpret_cast<const unsigned char*>(pair.data()),
                  static_cast<int>(pair.size()));
  const std::string wrong = "YXBpOndyb25n";  // api:wrong
  // A working client's connection, kept alive.
  ApiTlsClient client(m_restPort);
  ASSERT_EQ(200, client.Get(path, right));
  std::atomic<bool> stop{false};
  std::atomic<int> throttled{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 40; ++i) {
    guessers.emplace_back([&] {
      // Bounded; a script's pause between tries.
      for (int n = 0; n < 3000 && !stop.load(); ++n) {
        if (ApiTlsClient(m_restPort).Get(path, wrong) == 429) ++throttled;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  EXPECT_TRUE(kxtest::WaitFor([&] { return throttled.load() >= 40; }, 30000));
  for (int i = 0; i < 3; ++i) {
    // On the kept connection within 3 s; on a new one too, opened again
    // while the address's limit refuses it: the guessers' connections come
    // and go (held for their answers, the limit stayed full for as long as
    // they guessed). Under a loaded machine their TLS handshakes alone can
    // fill the limit for a while, hence the wider bound there.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(200, client.Get(path, right)) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << i;
    begin = std::chrono::steady_clock::now();
    int status = 0;
    while (status == 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(15)) {
      status = ApiTlsClient(m_restPort).Get(path, right);
    }
    EXPECT_EQ(200, status) << i;
  }
  stop = true;
  for (std::thread& t : guessers) t.join();
  EXPECT_TRUE(Logged("Wrong API passwords from 127.0.0.1: 5 failures")) << ReadAll("run.log");
}

// Started while the broker is down, the API server runs on and names the
// cause; once the broker answers it serves, the journal's commit applied.
TEST_F(RuleDeskProgramTest, StartsWithoutTheBrokerAndServesOnceItAnswers) {
  const std::string body = R"({"Transaction ID": "waited-1", "Categories": [{"Category Name": "Waited"}]})";
  kxtest::WriteFile("RuleDesk.commit.waited-1", "seq 1\n0 " + std::to_string(body.size()) + "\n" + body + "\n");
  EXPECT_EQ(0, m_broker->Stop());
  StartRuleDesk();
  const std::string cause =
      "The policy broker cannot be reached (Error thrown in ConnectOM(): the policy broker at 127.0.0.1:" +
      std::to_string(m_port) + ": ";
  ASSERT_TRUE(kxtest::WaitFor([&] { return Logged(cause); }, 30000)) << ReadAll("run.log");
  ASSERT_TRUE(RestListens()) << ReadAll("run.log");
  EXPECT_EQ(Call("GET", "", Api()).status, 403);  // no credentials before the broker gives them
  EXPECT_EQ(kill(m_pid, 0), 0);
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; }, 90000)) << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("\"Waited\"") != std::string::npos; },
                              60000))
      << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return access("RuleDesk.commit.waited-1", F_OK) != 0; }));
  kill(m_pid, SIGTERM);
  EXPECT_EQ(kxtest::WaitProgram(m_pid), 0);
  m_pid = -1;
}

// A commit acknowledged while the broker is down: the status names the
// cause while it waits, the broker has it once it returns, and its
// transaction id is released then, so the next start is not refused.
TEST_F(RuleDeskProgramTest, ACommitWhileTheBrokerIsDownLeavesNoIdBehind) {
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Send("POST", "", R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": "While Down"}]})")
                .status,
            200);
  EXPECT_EQ(0, m_broker->Stop());
  ASSERT_EQ(Call("POST", "/commit?transactionid=" + id, Api()).status, 200);
  const std::string broker = "the policy broker at 127.0.0.1:" + std::to_string(m_port);
  EXPECT_TRUE(kxtest::WaitFor([&] { return StatusHas("Waiting Reason") && StatusHas(broker); }, 30000))
      << Call("GET", "/status?noflush=T", Api()).body;
  const auto refused = Call("POST", "/start", Api());
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(broker), std::string::npos) << refused.body;
  EXPECT_NE(ReadAll("RuleDesk.txids").find(id), std::string::npos);

  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("While Down") != std::string::npos; },
                              120000))
      << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAll("RuleDesk.txids").find(id) == std::string::npos; }, 30000))
      << ReadAll("run.log");
  EXPECT_EQ(Call("POST", "/start", Api()).status, 200);
}

// What a kill during /start leaves: the id recorded, and the broker holding
// it or not (killed after the record, before or after the broker took it).
// The next start releases it and drops the record: /start is not refused.
TEST_F(RuleDeskProgramTest, IdsAKilledStartLeftAreReleased) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "the broker holds it" : "the broker never got it");
    const std::string id = held ? "{killed-held}" : "{killed-unsent}";
    kxtest::WriteFile("RuleDesk.txids", id + "\n");
    if (held) {
      const std::string answer = Logon()->RegisterTransactionID(id, KxTimePeriod(0, 0, 10));
      ASSERT_EQ(answer.substr(0, answer.find(' ')), id);
    }
    StartRuleDesk();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
    const auto start = Call("POST", "/start", Api());
    EXPECT_EQ(start.status, 200) << start.body << ReadAll("run.log");
    EXPECT_EQ(ReadAll("RuleDesk.txids").find(id), std::string::npos);
    kill(m_pid, SIGTERM);
    EXPECT_EQ(kxtest::WaitProgram(m_pid), 0);
    m_pid = -1;
    std::remove("run.log");
  }
}

// A socket on the engine's address, bound and so refusing connections;
// Listen makes it take them, and nobody ever answers.
class SilentEngineSocket {
 public:
  SilentEngineSocket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t length = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  ~SilentEngineSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SilentEngineSocket(const SilentEngineSocket&) = delete;
  SilentEngineSocket& operator=(const SilentEngineSocket&) = delete;
  std::uint16_t Port() const { return m_port; }
  bool Listen() { return ::listen(m_fd, 16) == 0; }

 private:
  int m_fd;
  std::uint16_t m_port = 0;
};

// What stat says of a file, to tell whether anything wrote it.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + "/" + ReadAll(path);
}

// Every file below `dir` with its FileStamp, to tell whether anything
// wrote, made or deleted one.
std::map<std::string, std::string> TreeStamp(const std::string& dir) {
  std::map<std::string, std::string> stamps;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (entry.is_regular_file()) stamps[entry.path().string()] = FileStamp(entry.path().string());
  }
  return stamps;
}

// Started by hand in a running one's working directory with another pid
// folder (as without KX_PID_DIR), with the first's lock file as it is or
// deleted (taken for a stale one): the second instance is refused by the
// working directory's lock before it logs on or writes anything, naming
// the first; the first serves on, its open transaction intact.
TEST_F(RuleDeskProgramTest, ASecondInstanceInTheSameDirectoryIsRefusedWhateverItsPidFolderOrLockFile) {
  // An engine that takes the builds, so that the first comes to rest; one
  // database kept, so that another build would delete the first's.
  kxpeers::CatEngineSim engine(kxpeers::CatEngineTable(), 0, "127.0.0.2");
  kxtest::WriteFile("master.db", "master");
  kxtest::WriteFile("ApiParameters.ini", "[Api]\nRestServerPort=" + std::to_string(m_restPort) +
                                             "\nCatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(engine.port()) +
                                             "\nKeepLastNCustomDbs=1\nCDatabasePath=" + m_cwd.path() +
                                             "/CDatabase\nMasterDbPath=" + m_cwd.path() + "/master.db\n");
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  // The first at rest: its start's build loaded (a healthy copy kept), the
  // logon it made for it ended.
  const auto built = [&] {
    std::error_code ignored;
    return !std::filesystem::is_empty(m_cwd.path() + "/CDatabase/healthy", ignored) && !ignored;
  };
  ASSERT_TRUE(kxtest::WaitFor([&] { return built() && StatusHas("\"Done\"") && ReadAll("RuleDesk.logons").empty(); },
                              60000))
      << ReadAll("run.log") << Call("GET", "/status?noflush=T", Api()).body;
  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(ReadAll("RuleDesk.txids"), id + "\n");

  const std::string saved = std::getenv("KX_PID_DIR") != nullptr ? std::getenv("KX_PID_DIR") : "";
  const std::string otherPids = m_cwd.path() + "/other-pid";
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "its lock file deleted" : "its lock file as it is");
    if (deleted) {
      ASSERT_EQ(0, std::remove("RuleDesk.lock"));
    }
    const std::string logons = FileStamp("RuleDesk.logons");
    const std::string txids = FileStamp("RuleDesk.txids");
    const auto databases = TreeStamp(m_cwd.path() + "/CDatabase");
    ::setenv("KX_PID_DIR", otherPids.c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    const int code = kxtest::RunProgram({RULEDESK_PROGRAM}, m_cwd.path() + "/second.log");
    ::setenv("KX_PID_DIR", saved.c_str(), 1);
    EXPECT_EQ(code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    const std::string second = ReadAll("second.log");
    std::remove("second.log");
    EXPECT_NE(second.find("Rule Desk does not start: another instance (pid " + std::to_string(m_pid) + ") holds " +
                          m_cwd.path() + "/RuleDesk.lock"),
              std::string::npos)
        << second;
    EXPECT_EQ(second.find("InitBaseServices"), std::string::npos) << second;
    EXPECT_EQ(second.find("Connecting to Policy Server"), std::string::npos) << second;
    EXPECT_EQ(FileStamp("RuleDesk.logons"), logons);
    EXPECT_EQ(FileStamp("RuleDesk.txids"), txids);
    EXPECT_EQ(TreeStamp(m_cwd.path() + "/CDatabase"), databases);
    EXPECT_NE(::access(otherPids.c_str(), F_OK), 0);  // not even its pid folder made
    EXPECT_EQ(::access("RuleDesk.lock", F_OK) == 0, !deleted);
    EXPECT_EQ(Call("GET", "", Api()).status, 200);
  }
  // The first's transaction, still registered at the broker, commits.
  ASSERT_EQ(Send("POST", "", R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": "Still Open"}]})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/commit?transactionid=" + id, Api()).status, 200);
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("Still Open") != std::string::npos; },
                              60000))
      << ReadAll("run.log");
}

// A REST port another program listens on: the run ends naming the port as
// the other programs do, before it connects, logs on or writes anything: a
// transaction id an earlier run left stays listed for the next start.
TEST_F(RuleDeskProgramTest, ARestPortTakenIsNamedBeforeAnythingIsWritten) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_restPort);
  ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(held, 1));
  kxtest::WriteFile("ApiParameters.ini", Params());
  kxtest::WriteFile("RuleDesk.txids", "left-by-an-earlier-run\n");
  const std::string txids = FileStamp("RuleDesk.txids");
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, m_cwd.path() + "/run.log"), 1);
  ::close(held);
  const std::string taken = "port " + std::to_string(m_restPort) + ": address already in use";
  EXPECT_TRUE(Logged("Rule Desk failed to start - Cannot listen for REST requests (" + taken + ")"))
      << ReadAll("run.log");
  EXPECT_FALSE(Logged("Connecting to Policy Server")) << ReadAll("run.log");
  EXPECT_EQ(FileStamp("RuleDesk.txids"), txids);
  for (const char* made : {"RuleDesk.logons", "status", "CDatabase"}) {
    EXPECT_NE(::access(made, F_OK), 0) << made;
  }
}

// While the broker is away the right password (and any other) gets the
// 403 with a body naming the broker, and no such try counts as a guess;
// the broker back, the right password is answered within a few seconds,
// the retries' wait having stayed short however long the broker was away.
TEST_F(RuleDeskProgramTest, TheBrokerAwayIsToldAsSuchAndServesSoonAfterItReturns) {
  EXPECT_EQ(0, m_broker->Stop());
  StartRuleDesk();
  const auto attempts = [&] {
    const std::string log = ReadAll("run.log");
    int n = 0;
    for (std::size_t at = log.find("The policy broker cannot be reached"); at != std::string::npos;
         at = log.find("The policy broker cannot be reached", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(kxtest::WaitFor([&] { return attempts() >= 1; }, 30000)) << ReadAll("run.log");
  ASSERT_TRUE(RestListens()) << ReadAll("run.log");
  for (int i = 0; i < 12; ++i) {
    const kxtest::CurlAnswer answer = Call("GET", "", i % 4 == 3 ? "api:wrong" : Api());
    EXPECT_EQ(answer.status, 403) << i;
    EXPECT_NE(answer.body.find("the policy broker cannot be reached"), std::string::npos) << i << answer.body;
  }
  // Long enough away for a doubling wait to have grown past a few seconds.
  ASSERT_TRUE(kxtest::WaitFor([&] { return attempts() >= 5; }, 120000)) << ReadAll("run.log");
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  const auto back = std::chrono::steady_clock::now();
  int throttled = 0;
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const int status = Call("GET", "", Api()).status;
    if (status == 429) ++throttled;
    return status == 200;
  }, 60000)) << ReadAll("run.log");
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(12));
  EXPECT_EQ(throttled, 0);
}

// An engine that takes the status question and never answers: the status
// route answers within a few seconds, naming the engine's state.
TEST_F(RuleDeskProgramTest, StatusWithAHungEngineAnswersWithinSecondsNamingIt) {
  SilentEngineSocket engine;
  ASSERT_NE(engine.Port(), 0);
  kxtest::WriteFile("ApiParameters.ini",
                    Params("CatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(engine.Port()) + "\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; }, 60000)) << ReadAll("run.log");
  ASSERT_TRUE(engine.Listen());
  const auto began = std::chrono::steady_clock::now();
  const kxtest::CurlAnswer status = Call("GET", "/status?noflush=T", Api());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("the categorization engine at 127.0.0.2:" + std::to_string(engine.Port()) +
                             " does not answer (no reply within 3 s)"),
            std::string::npos)
      << status.body;
}

// RuleDesk reaches the broker through `proxy` (its other programs and the
// test's own logons go straight to the broker).
void ReachBrokerThrough(const BrokerCallProxy& proxy, std::uint16_t brokerPort) {
  std::string json = ReadAll("policyserver.json");
  const std::string port = "\"port\": " + std::to_string(brokerPort);
  const std::size_t at = json.find(port);
  ASSERT_NE(at, std::string::npos) << json;
  json.replace(at, port.size(), "\"port\": " + std::to_string(proxy.Port()));
  kxtest::WriteFile("policyserver.json", json);
}

// The broker makes a registration whose answer never arrives: the start
// fails naming the cause, and the id, held by the broker, is released
// before the next start, which is not refused.
TEST_F(RuleDeskProgramTest, ARegistrationWhoseAnswerIsLostHoldsNoLaterStartOff) {
  BrokerCallProxy proxy(m_broker->Directory() + "/ArbiterRSA.p12", m_port);
  ASSERT_NO_FATAL_FAILURE(ReachBrokerThrough(proxy, m_port));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  proxy.LoseAnswerOf("RegisterTransactionID");
  const auto lost = Call("POST", "/start", Api());
  EXPECT_EQ(lost.status, 503) << lost.body;
  EXPECT_NE(lost.body.find("did not answer the registration of a new transaction"), std::string::npos) << lost.body;
  // Forwarded: the broker made it. It may be released at once (after any
  // applied transaction), and is before the next start at the latest.
  EXPECT_EQ(proxy.Lost(), 1);

  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty()) << ReadAll("run.log");
  EXPECT_EQ(Logon()->GetTransactionID(), id);
  EXPECT_EQ(ReadAll("RuleDesk.txids"), id + "\n");
}

// A broker that hangs, stopped whole or with the registration of a new
// transaction in hand: the start is answered within the bound, naming the
// broker, and no writer is locked out once it goes on. The registration it
// makes late, after its client was answered, is released by the next start.
TEST_F(RuleDeskProgramTest, AHungBrokerIsAnsweredWithinTheBoundAndLocksNoWriterOut) {
  BrokerCallProxy proxy(m_broker->Directory() + "/ArbiterRSA.p12", m_port);
  ASSERT_NO_FATAL_FAILURE(ReachBrokerThrough(proxy, m_port));
  kxtest::WriteFile("ApiParameters.ini", Params("BrokerRequestTimeoutSec=3\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const auto timed = [&](kxtest::CurlAnswer& answer) {
    const auto began = std::chrono::steady_clock::now();
    answer = Call("POST", "/start", Api());
    return std::chrono::steady_clock::now() - began;
  };
  kxtest::CurlAnswer answer;

  {
    ASSERT_EQ(0, kill(m_broker->Pid(), SIGSTOP));
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{m_broker->Pid()};
    EXPECT_LT(timed(answer), std::chrono::seconds(10));
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("no answer from the policy broker within 3 s"), std::string::npos) << answer.body;
  }
  const std::string first = StartTransaction();
  ASSERT_FALSE(first.empty()) << ReadAll("run.log");
  ASSERT_EQ(Call("POST", "/rollback?transactionid=" + first, Api()).status, 200);

  proxy.HoldCallOf("RegisterTransactionID");
  EXPECT_LT(timed(answer), std::chrono::seconds(10));
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_NE(answer.body.find("The policy broker did not answer the registration of a new transaction"),
            std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("no answer from the policy broker within 3 s"), std::string::npos) << answer.body;
  ASSERT_TRUE(proxy.Holding());
  std::string late = ReadAll("RuleDesk.txids");
  ASSERT_FALSE(late.empty());
  late.pop_back();
  proxy.LetHeldCallThrough();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Logon()->GetTransactionID() == late; })) << ReadAll("run.log");

  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty()) << ReadAll("run.log");
  EXPECT_NE(id, late);
  EXPECT_EQ(Logon()->GetTransactionID(), id);
  EXPECT_EQ(ReadAll("RuleDesk.txids"), id + "\n");
}

// A commit made while the broker hangs is answered once journaled, not
// after the broker's bound: its transaction id is released afterwards, and
// once the broker goes on the commit is applied, the id released and a new
// transaction starts.
TEST_F(RuleDeskProgramTest, ACommitWhileTheBrokerHangsIsAnsweredOnceJournaled) {
  kxtest::WriteFile("ApiParameters.ini", Params("BrokerRequestTimeoutSec=20\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty()) << ReadAll("run.log");
  ASSERT_EQ(Send("POST", "", R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": "While Hung"}]})")
                .status,
            200);
  {
    ASSERT_EQ(0, kill(m_broker->Pid(), SIGSTOP));
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{m_broker->Pid()};
    const auto began = std::chrono::steady_clock::now();
    const auto commit = Call("POST", "/commit?transactionid=" + id, Api());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the bound is 20 s";
    EXPECT_EQ(commit.status, 200) << commit.body;
    EXPECT_EQ(access(("RuleDesk.commit." + id).c_str(), F_OK), 0);
  }
  EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find("While Hung") != std::string::npos; },
                              60000))
      << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAll("RuleDesk.txids").find(id) == std::string::npos; }, 30000))
      << ReadAll("run.log");
  EXPECT_EQ(Logon()->GetTransactionID(), "");
  EXPECT_FALSE(StartTransaction().empty()) << ReadAll("run.log");
}

// Waits for `pid` `ms` at most: its exit code (-1 when it did not exit),
// or -2 when it still ran then (it is killed).
int WaitProgramWithin(pid_t pid, int ms) {
  int status = 0;
  if (!kxtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms)) {
    kill(pid, SIGKILL);
    kxtest::WaitProgram(pid);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A commit acknowledged while the broker is held (frozen, so it waits in
// the journal), and the documented backup begun at once: the backup waits
// for the broker to have it, saying so, and holds it, so it is listed after
// the documented restore.
TEST_F(RuleDeskProgramTest, TheDocumentedBackupHoldsACommitAcknowledgedBeforeIt) {
  const std::string store = m_broker->Directory();
  // The layout the guide's commands take: the API server's folder "ruledesk" in the store's.
  ASSERT_EQ(0, symlink(m_cwd.path().c_str(), (store + "/ruledesk").c_str()));
  const auto listed = [&] {
    return Call("GET", "/urls?catid=1899", Api()).body.find("https://waited.example") != std::string::npos;
  };
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string id = StartTransaction();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Send("PUT", "/urls",
                 R"({"Transaction ID": ")" + id + R"(", "Category Name": "Custom A", "URLs": ["waited.example"]})")
                .status,
            200);
  struct Resume {
    kxtest::ArbiterProcess& broker;
    ~Resume() { broker.Signal(SIGCONT); }
  } resume{*m_broker};
  ASSERT_TRUE(m_broker->Signal(SIGSTOP));
  const auto commit = Call("POST", "/commit?transactionid=" + id, Api());
  ASSERT_EQ(commit.status, 200) << commit.body;
  ASSERT_EQ(access(("RuleDesk.commit." + id).c_str(), F_OK), 0);
  const pid_t backup = kxtest::StartProgram({"/bin/sh", "-c", "cd \"$0\" && " + kDocumentedBackup, store},
                                            m_cwd.path() + "/backup.log");
  ASSERT_GT(backup, 0);
  // While the broker is held the backup waits, saying so; one that ends
  // then has been made without the commit.
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    ended = ::waitpid(backup, &status, WNOHANG) == backup;
    return ended || ReadAll("backup.log").find("Waiting until the broker has every commit") != std::string::npos;
  }, 60000)) << ReadAll("backup.log");
  EXPECT_FALSE(ended) << "the backup did not wait for the acknowledged commit: " << ReadAll("backup.log");
  ASSERT_TRUE(m_broker->Signal(SIGCONT));
  const int backedUp = ended ? (WIFEXITED(status) ? WEXITSTATUS(status) : -1) : WaitProgramWithin(backup, 120000);
  ASSERT_EQ(backedUp, 0) << ReadAll("backup.log") << ReadAll("run.log");
  ASSERT_TRUE(kxtest::WaitFor(listed, 60000)) << ReadAll("run.log");

  // The restore, everything stopped.
  kill(m_pid, SIGTERM);
  ASSERT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
  m_pid = -1;
  ASSERT_EQ(0, m_broker->Stop()) << m_broker->Log();
  ASSERT_EQ(0, kxtest::RunProgram({"/bin/sh", "-c", "cd \"$0\" && " + std::string(kDocumentedRestore), store},
                                  m_cwd.path() + "/sh.log"))
      << ReadAll("sh.log");
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  std::rename("run.log", "run1.log");
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  EXPECT_TRUE(kxtest::WaitFor(listed, 30000)) << "lost by the restore\n" << ReadAll("run1.log") << ReadAll("run.log");
}

// A stop while a commit waits for the broker's answer, the broker stopped
// whole or holding the commit's check-in, ends RuleDesk within seconds,
// not after the broker's answer time-out (120 s) or a request's bound (60
// s here). The commit stays journaled (and a stopped broker's id recorded);
// once the broker goes on (making a held check-in late), the next start
// applies the commit once and releases the id.
TEST_F(RuleDeskProgramTest, AStopWhileACommitWaitsForTheBrokerEndsWithinSecondsAndLosesNothing) {
  BrokerCallProxy proxy(m_broker->Directory() + "/ArbiterRSA.p12", m_port);
  ASSERT_NO_FATAL_FAILURE(ReachBrokerThrough(proxy, m_port));
  kxtest::WriteFile("ApiParameters.ini", Params("BrokerRequestTimeoutSec=60\n"));
  struct Case {
    const char* category;
    bool wholeBroker;  // else the check-in held
  };
  for (const Case& c : {Case{"Stopped Broker", true}, Case{"Held Check In", false}}) {
    SCOPED_TRACE(c.category);
    StartRuleDesk();
    ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
    const std::string id = StartTransaction();
    ASSERT_FALSE(id.empty()) << ReadAll("run.log");
    ASSERT_EQ(Send("POST", "", R"({"Transaction ID": ")" + id + R"(", "Categories": [{"Category Name": ")" +
                                   c.category + R"("}]})")
                  .status,
              200);
    const std::uint32_t before = Library::LastChangeID(Logon());
    {
      struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
      } resume{m_broker->Pid()};
      if (c.wholeBroker) {
        ASSERT_EQ(0, kill(m_broker->Pid(), SIGSTOP));
      } else {
        proxy.HoldCallOf("Checkin");
      }
      ASSERT_EQ(Call("POST", "/commit?transactionid=" + id, Api()).status, 200);
      if (!c.wholeBroker) {
        ASSERT_TRUE(kxtest::WaitFor([&] { return proxy.Holding(); })) << ReadAll("run.log");
      }
      const std::size_t stopping = ReadAll("run.log").size();
      kill(m_pid, SIGTERM);
      EXPECT_EQ(WaitProgramWithin(m_pid, 30000), 0) << ReadAll("run.log");
      m_pid = -1;
      // The calls the stop ended are its own, not a failure of the broker's
      // (the commit it cut short is told, at WARN, as kept for the next start).
      const std::string stop = ReadAll("run.log").substr(stopping);
      std::istringstream lines(stop);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.find(" ERROR [") != std::string::npos && line.find("its client stops") != std::string::npos)
            << line;
      }
      EXPECT_EQ(std::string::npos, stop.find("Could not release transaction")) << stop;
    }
    EXPECT_EQ(access(("RuleDesk.commit." + id).c_str(), F_OK), 0);
    if (c.wholeBroker) {
      // Not released: the next start does it.
      EXPECT_NE(ReadAll("RuleDesk.txids").find(id), std::string::npos);
    } else {
      proxy.LetHeldCallThrough();
      ASSERT_TRUE(kxtest::WaitFor([&] { return !Library::ChangesAfter(Logon(), before).empty(); }))
          << "the held check-in is made";
    }
    std::rename("run.log", (std::string("run-") + c.category + ".log").c_str());

    StartRuleDesk();
    EXPECT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).body.find(c.category) != std::string::npos; },
                                60000))
        << ReadAll("run.log");
    const std::string listed = Call("GET", "", Api()).body;
    const std::size_t first = listed.find(c.category);
    EXPECT_EQ(listed.find(c.category, first + 1), std::string::npos) << listed;
    EXPECT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + id).c_str(), F_OK) != 0; }))
        << ReadAll("run.log");
    EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAll("RuleDesk.txids").find(id) == std::string::npos; }))
        << ReadAll("run.log");
    kill(m_pid, SIGTERM);
    EXPECT_EQ(kxtest::WaitProgram(m_pid), 0) << ReadAll("run.log");
    m_pid = -1;
    std::rename("run.log", (std::string("run-") + c.category + "-next.log").c_str());
  }
}

// A client calling /start every 0.4 s while the broker hangs (stopped
// whole), each request bound to 2 s: every one is answered within the bound
// (the REST server's three threads do not queue them behind each other's
// waits), the log tells the outage in a line or two, not lines per request,
// and a start goes through once the broker goes on.
TEST_F(RuleDeskProgramTest, StartsDuringABrokerHangAreAnsweredWithinTheBoundAndToldOnce) {
  kxtest::WriteFile("ApiParameters.ini", Params("BrokerRequestTimeoutSec=2\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::size_t from = ReadAll("run.log").size();
  struct Answer {
    int status = 0;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(20);
  {
    ASSERT_EQ(0, kill(m_broker->Pid(), SIGSTOP));
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{m_broker->Pid()};
    std::vector<std::thread> clients;
    for (Answer& answer : answers) {
      clients.emplace_back([&] {
        const auto began = std::chrono::steady_clock::now();
        answer.status = Call("POST", "/start", Api()).status;
        answer.took = std::chrono::steady_clock::now() - began;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    for (std::thread& client : clients) client.join();
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 503) << i;
    EXPECT_LT(answers[i].took, std::chrono::milliseconds(3500))
        << i << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(answers[i].took).count() << " ms";
  }
  const std::string during = ReadAll("run.log").substr(from);
  // The broker's lines and the starts' (the fixture's engine builds fail
  // meanwhile, for reasons of their own).
  std::size_t told = 0;
  std::istringstream lines(during);
  for (std::string line; std::getline(lines, line);) {
    const bool level = line.find(" ERROR [") != std::string::npos || line.find(" WARN [") != std::string::npos;
    if (level && (line.find(" [RuleDesk.DataBridge") != std::string::npos ||
                  line.find("start the transaction") != std::string::npos)) {
      ++told;
    }
  }
  EXPECT_LE(told, 2u) << during;
  EXPECT_NE(during.find("no answer from the policy broker within 2 s"), std::string::npos) << during;
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("POST", "/start", Api()).status == 200; }, 20000)) << ReadAll("run.log");
}

// Two writers: RuleDesk's commit, which only edits an existing object (the
// URL list of a category), loses its check-in on the way to the broker, and
// the broker cannot be reached for a while; meanwhile another writer edits
// the same object differently, which makes the same change records. Once
// the broker answers again the commit is made, not taken as applied. A
// check-in the broker made, its answer lost, is still found as its own.
TEST_F(RuleDeskProgramTest, ARetryMakesItsEditThoughAnotherWritersEditMadeTheSameRecords) {
  BrokerCallProxy proxy(m_broker->Directory() + "/ArbiterRSA.p12", m_port);
  ASSERT_NO_FATAL_FAILURE(ReachBrokerThrough(proxy, m_port));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  proxy.LoseAnswerOf("Checkin");
  Transaction({{"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "Custom A", "URLs": ["landed.example"]})"}});
  const std::string landed = m_lastId;
  ASSERT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + landed).c_str(), F_OK) != 0; }, 30000))
      << ReadAll("run.log");
  EXPECT_EQ(proxy.Lost(), 1);
  EXPECT_TRUE(Logged("The broker has transaction " + landed + " from an earlier attempt (view ")) << ReadAll("run.log");
  EXPECT_EQ(Occurrences(Call("GET", "/urls?catid=1899", Api()).body, "https://landed.example\""), 1u);

  proxy.LoseCallOf("Checkin");
  Transaction({{"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "Custom A", "URLs": ["mine.example"]})"}});
  const std::string id = m_lastId;
  // The check-in was recorded and lost; RuleDesk's logon, with its
  // check-outs, is ended (a logoff still reaches the broker).
  ASSERT_TRUE(kxtest::WaitFor([&] { return proxy.Lost() >= 2 && ReadAll("RuleDesk.logons").empty(); }, 30000))
      << ReadAll("run.log");
  TransactionJournal::Checkin recorded;
  ASSERT_TRUE(TransactionJournal(m_cwd.path() + "/").ReadCheckin(id, recorded));
  EXPECT_EQ(recorded.digests.size(), 1u);

  IWorkspacePtr ws = Logon();
  {
    IViewPtr other = ws->CreateView(IWorkspace::LatestView);
    auto root = other->GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
    for (auto it = root->GetCustomizedUrls()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetCategory()->GetExternalID() == 1899) it.Current()->AddString("https://theirs.example");
    }
    other->Checkin();
  }
  std::vector<TransactionJournal::Checkin::Change> theirs;
  for (const ChangeRecord& r : Library::ChangesAfter(ws, recorded.after)) theirs.push_back(DataBridge::RecordedChange(r));
  std::sort(theirs.begin(), theirs.end());
  std::sort(recorded.changes.begin(), recorded.changes.end());
  ASSERT_EQ(theirs, recorded.changes) << "the other writer's view has the commit's records";

  proxy.Release();
  ASSERT_TRUE(kxtest::WaitFor([&] { return access(("RuleDesk.commit." + id).c_str(), F_OK) != 0; }, 90000))
      << ReadAll("run.log");
  EXPECT_TRUE(Logged("has the records of transaction " + id + "'s check-in but not what it wrote")) << ReadAll("run.log");
  EXPECT_FALSE(Logged("The broker has transaction " + id)) << ReadAll("run.log");
  const std::string urls = Call("GET", "/urls?catid=1899", Api()).body;
  EXPECT_EQ(Occurrences(urls, "https://mine.example\""), 1u) << urls;
  EXPECT_EQ(Occurrences(urls, "https://theirs.example\""), 1u) << urls;
  EXPECT_TRUE(kxtest::WaitFor([&] { return !StatusHas("Waiting Commits"); }))
      << Call("GET", "/status?noflush=T", Api()).body;
}

TEST(RuleDeskProgramStart, FailsWithoutKestrionIniOrApplicationObject) {
  kxtest::TempCwd cwd;
  // The REST port is held before "kestrion.ini" is read: a free one, so
  // that the failure is the file's whatever listens on the default port.
  const kxtest::PortReservation rest;
  kxtest::WriteFile("ApiParameters.ini", "[Api]\nRestServerPort=" + std::to_string(rest.Port()) + "\n");
  EXPECT_EQ(kxtest::RunProgram({RULEDESK_PROGRAM}, cwd.path() + "/run.log"), 1);
  EXPECT_NE(ReadAll("run.log").find("Error reading \"kestrion.ini\" file"), std::string::npos);
  EXPECT_EQ(kxtest::RunProgram({NOAPP_PROGRAM}, cwd.path() + "/noapp.log"), 1);
  EXPECT_EQ(ReadAll("noapp.log"), "You must create an Application singleton\n");
}

// RuleDesk in a working folder that refuses records (full, or made
// immutable): /start is answered 503 with Retry-After, naming the cause and
// the folder; its log tells the episode in one line, none per request; and
// starts go through again once there is room.
TEST_F(RuleDeskProgramTest, AFolderThatRefusesRecordsIsAnswered503AndToldOnce) {
  kxtest::SmallDisk disk(m_cwd.path() + "/work");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string folder = disk.Path() + "/";
  for (const char* name :
       {"kestrion.ini", "policyserver.json", "RuleDeskSrv.crt", "RuleDeskSrv.key", "ApiParameters.ini"}) {
    kxtest::WriteFile(folder + name, ReadAll(name));
  }
  StartRuleDesk(folder);
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  // The logon of the start's own build ended: its record's removal would
  // free the space of a full disk.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    struct stat st;
    return ::stat((folder + "RuleDesk.logons").c_str(), &st) == 0 && st.st_size == 0;
  }, 60000)) << ReadAll("run.log");
  for (const ruledesktest::FolderRefusal& c : ruledesktest::FolderRefusals(disk)) {
    SCOPED_TRACE(c.name);
    const std::size_t from = ReadAll("run.log").size();
    c.refuse();
    for (int i = 0; i < 5; ++i) {
      const auto refused = StartWithHeaders();
      EXPECT_EQ(refused.first.status, 503) << refused.first.body;
      EXPECT_NE(refused.second.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.second;
      EXPECT_NE(refused.first.body.find("Could not record a new transaction: " + c.cause), std::string::npos)
          << refused.first.body;
    }
    EXPECT_EQ(Told(from, c.cause), 1u) << ReadAll("run.log").substr(from);
    EXPECT_EQ(Told(from, "start the transaction"), 0u) << ReadAll("run.log").substr(from);
    EXPECT_EQ(Told(from, ": Error 5"), 0u) << ReadAll("run.log").substr(from);
    c.allow();
    const std::string id = StartTransaction();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Call("POST", "/rollback?transactionid=" + id, Api()).status, 200);
  }
}

// The broker's store folder full: /start is answered 503 with Retry-After
// naming the store's folder, not an HTTP status of the broker's; and starts
// go through again once there is room.
TEST_F(RuleDeskProgramTest, ABrokerWhoseStoreFolderIsFullIsNamedInTheAnswer) {
  kxtest::SmallDisk disk(m_broker->Directory() + "/store");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  ASSERT_EQ(0, m_broker->Stop());
  std::filesystem::copy_file(m_broker->Directory() + "/policy.db", disk.Path() + "/policy.db");
  std::string cfg = ReadAll(m_broker->Directory() + "/Arbiter.cfg");
  ASSERT_NE(cfg.find("server = policy.db"), std::string::npos) << cfg;
  cfg.replace(cfg.find("server = policy.db"), 18, "server = " + disk.Path() + "/policy.db");
  kxtest::WriteFile(m_broker->Directory() + "/Arbiter.cfg", cfg);
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  const std::string first = StartTransaction();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(Call("POST", "/rollback?transactionid=" + first, Api()).status, 200);

  disk.Fill();
  const std::string reason = "no space left in the policy store's folder " + disk.Path() + "/";
  for (int i = 0; i < 3; ++i) {
    const auto refused = StartWithHeaders();
    EXPECT_EQ(refused.first.status, 503) << refused.first.body;
    EXPECT_NE(refused.second.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.second;
    EXPECT_NE(refused.first.body.find(reason), std::string::npos) << refused.first.body;
    EXPECT_EQ(refused.first.body.find("HTTP status"), std::string::npos) << refused.first.body;
  }
  disk.Free();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("POST", "/start", Api()).status == 200; }, 30000))
      << ReadAll("run.log");
  m_broker->Stop();
}

// The broker's store held by another program past the broker's wait for it
// (a shell's open write transaction), while starts come at once (the REST
// server's three threads): each /start is answered 503 with Retry-After
// naming the store as busy, as for the store's other refusals, not the
// broker's HTTP 500, nor "no answer" from calls queued behind each other's
// wait at the broker; starts go through again once it is let go.
TEST_F(RuleDeskProgramTest, ABrokerWhoseStoreIsHeldByAnotherProgramIsAnswered503) {
  // Above two waits for the store, below three.
  kxtest::WriteFile("ApiParameters.ini", Params("BrokerRequestTimeoutSec=12\n"));
  StartRuleDesk();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("GET", "", Api()).status == 200; })) << ReadAll("run.log");
  auto holder = std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(m_broker->Directory() + "/policy.db");
  holder->Begin();
  std::vector<std::pair<kxtest::CurlAnswer, std::string>> refused(3);
  {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      clients.emplace_back([&, i] { refused[i] = StartWithHeaders("head" + std::to_string(i) + ".txt"); });
    }
    for (std::thread& client : clients) client.join();
  }
  for (const auto& answer : refused) {
    EXPECT_EQ(answer.first.status, 503) << answer.first.body;
    EXPECT_NE(answer.second.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer.second;
    EXPECT_NE(answer.second.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer.second;
    EXPECT_NE(answer.first.body.find("the policy store policy.db is busy (database is locked)"), std::string::npos)
        << answer.first.body;
    EXPECT_EQ(answer.first.body.find("HTTP status"), std::string::npos) << answer.first.body;
  }
  holder->Rollback();
  holder.reset();
  ASSERT_TRUE(kxtest::WaitFor([&] { return Call("POST", "/start", Api()).status == 200; }, 30000))
      << ReadAll("run.log");
  m_broker->Stop();
}

}  // namespace
