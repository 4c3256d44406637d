// The policy data path between processes: the broker (a child process in
// console mode over libDbSqlite.so, and over libDbBridge.so on the test
// PostgreSQL cluster), clients in the test process through the
// remote datastore, pbseed and pbwatch as programs of their own. Written as
// named steps, up to the API server's path from the REST API to a lookup of
// the filtering service through the categorisation engine's custom database.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "ArbiterProcess.h"
#include "ClearPassword.h"
#include "CurlRequest.h"
#include "IApiCredential.h"
#include "ICustomizedUrl.h"
#include "ICategorySet.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxBrovleSim.h"
#include "KxDBSaver.h"
#include "KxDBSaverCategories.h"
#include "Library.h"
#include "PolicySeeder.h"
#include "PostgresCluster.h"
#include "PortReservation.h"
#include "PostgresConnection.h"
#include "ScopedSingleton.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "SqliteTestSupport.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;
using kstr::WebFilter::DBSaver::Category_wt;
using kstr::WebFilter::DBSaver::CategoryList_wt;

namespace {

const char kWriter[] = "writer";
const char kWriterPassword[] = "writer-pass";
constexpr int kLong = 30000;  // a generous bound for every wait
// A started service that neither runs nor ends in this time hangs. Its start
// takes tens of seconds under ThreadSanitizer on a busy machine, so the wait
// ends on its exit, not on a start-up time limit.
constexpr int kStartHang = 240000;

// The broker client closes its TLS link with a plain write, which meets a
// socket an interrupt already shut down; the programs that use the client
// ignore SIGPIPE, and so does this test process.
const bool kPipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kstr::LocString Loc(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

class Recorder : public IWorkspace::INotify {
 public:
  void OnException(const std::exception&) override {}
  void OnDataChange(ChangeRecordColConstPtr changes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = changes->GetIterator(); !it.AtEnd(); it.Next()) m_records.push_back(it.Current());
  }
  bool Has(ChangeRecord::Type type, std::uint16_t objectType, std::uint32_t id, std::uint32_t view) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ChangeRecord& r : m_records) {
      if (r.GetType() == type && r.GetObjectID().m_Type == objectType && r.GetObjectID().Object() == id &&
          r.GetViewID() == view) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<ChangeRecord> m_records;
};

// A program with its first line of standard input given and its output in
// a file, run in `workDir` when one is given; killed by the destructor if
// still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& input, const std::string& outPath,
        const std::string& workDir = "") {
    int in[2];
    if (pipe(in) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen((outPath + ".err").c_str(), "w", stderr)) {
        _exit(127);
      }
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    const std::string line = input + "\n";
    if (write(in[1], line.data(), line.size()) < 0) {
    }
    close(in[1]);
  }
  ~Child() {
    if (m_pid > 0) Stop(SIGKILL);
  }
  int Stop(int sig) {
    if (m_pid > 0) {
      kill(m_pid, sig);
      waitpid(m_pid, &m_status, 0);
      m_pid = -1;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
  }
  // Sends `sig` without waiting.
  void Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
  }
  // True once the process has ended (Stop then returns how).
  bool Ended() {
    if (m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
    return m_pid <= 0;
  }

 private:
  pid_t m_pid = -1;
  int m_status = 0;
};

// The broker's database: "Sqlite" (a file) or "Postgres" (the test cluster).
class EndToEndTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::ifstream in(SEED_MODEL);
    std::stringstream text;
    text << in.rdbuf();
    m_doc = kxpeers::PolicySeeder::Parse(text.str());
    const bool postgres = std::string(GetParam()) == "Postgres";
    kxtest::PostgresCluster* cluster = nullptr;
    if (postgres) {
      cluster = kxtest::PostgresCluster::Shared();
      if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
      cluster->ResetDatabase();
      cluster->SetClientEnvironment();  // the broker's libpq finds the role and password there too
    }
    m_broker = std::make_unique<kxtest::ArbiterProcess>(
        ARBITER_PROGRAM, ARBITER_CATALOG, 0,
        postgres ? "adapter = DbBridge\nserver = " + cluster->Host() + "\nserver_port = " + std::to_string(cluster->Port())
                 : std::string("adapter = DbSqlite\nserver = policy.db"),
        std::vector<std::string>{postgres ? "libDbBridge.so" : "libDbSqlite.so", "libDatastorePlugin.so"});
    m_port = m_broker->Port();
    {
      // The logon users exist before the broker starts.
      std::unique_ptr<PolicyDB::SqlConnection> db;
      if (postgres) {
        db = std::make_unique<PolicyDB::PostgresConnection>(cluster->Host(), cluster->Port());
      } else {
        db = std::make_unique<PolicyDB::SqliteConnection>(m_broker->Directory() + "/policy.db");
      }
      PolicyDB::SqlDatastore store(std::move(db));
      store.SetHashIterations(1000);
      kxpeers::PolicySeeder::AddUsers(store, m_doc);
      store.AddUser(kWriter, kstr::MakePassword(kWriterPassword));
    }
    ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
    ASSERT_TRUE(m_broker->ExportTrustFile(m_cwd.path() + "/trust.pem"));
    kxtest::WriteFile(m_cwd.path() + "/kestrion.ini", "[PolicyServer]\nBrokerTrustFile=" + m_cwd.path() + "/trust.pem\n");
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
  }

  IWorkspacePtr Logon(const std::string& user, const std::string& password) {
    return Library::CreateWorkspace("127.0.0.1", m_port, Identity(user), kstr::MakePassword(password),
                                    kstr::LangID());
  }
  IWorkspacePtr LogonA() {
    return Logon(kxpeers::PolicySeeder::LogonUser(m_doc), kxpeers::PolicySeeder::LogonPassword(m_doc));
  }
  static refcnt_ptr<IRole> RootRole(const IViewPtr& v) {
    return v->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  }

  // The database's category list: the root role's categories as the broker
  // holds them, and new ones numbered `added` (blocked at first).
  static CategoryList_wt DatabaseList(const IViewPtr& view, const std::vector<std::uint16_t>& added) {
    CategoryList_wt list;
    for (auto it = RootRole(view)->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
      list.push_back(KxDBSaverCategories::RecordOf(*it.Current()));
    }
    for (std::uint16_t number : added) {
      Category_wt r;
      r.categoryNumber = number;
      r.categoryName = Loc("Saved " + std::to_string(number));
      list.push_back(r);
    }
    return list;
  }

  // The policy-server simulator's file as scripts/run has it, naming this
  // broker.
  std::string BrokersText() const {
    std::string text = FileText(RUN_DATA "/policyserver.json");
    for (std::size_t at; (at = text.find("55880")) != std::string::npos;) text.replace(at, 5, std::to_string(m_port));
    return text;
  }
  void WriteBrokersFile(const std::string& path) { kxtest::WriteFile(path, BrokersText()); }

  // Step: pbseed --broker seeds the model through the remote client.
  void SeedThroughTheBroker() {
    EXPECT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--broker", "127.0.0.1:" + std::to_string(m_port), SEED_MODEL},
                                    m_cwd.path() + "/pbseed.log"))
        << FileText(m_cwd.path() + "/pbseed.log");
  }

  // The filtering service's working directory `dir`, as scripts/run fills it,
  // naming this broker, with its integration port and `ini` lines in
  // "qrmserver.ini"; the service started there, its output in "svchost.log"
  // (and ".err"). Null when the master database could not be written.
  std::unique_ptr<Child> StartService(const std::string& dir, std::uint16_t daltPort, const std::string& ini = "") {
    if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
    kxtest::WriteFile(dir + "/qrmserver.ini", "[KestrionServer]\nKestrionServerPort=" + std::to_string(daltPort) +
                                                  "\nBlockMsgServerPort=" + std::to_string(HeldPort()) +
                                                  "\n" + ini);
    WriteBrokersFile(dir + "/policyserver.json");
    kxtest::WriteFile(dir + "/kestrion.ini", "[UID]\nQRMServer=0b7c6a2e-48a1-4f53-9c7e-0e2d4f9b1a11\n[PolicyServer]\n"
                                             "BrokerTrustFile=" + m_cwd.path() + "/trust.pem\n");
    if (kxtest::RunProgram({MASTERDBGEN_PATH, "--encrypt", "--json", RUN_DATA "/masterdb.json", "-o",
                            dir + "/Kestrion"}) != 0) {
      return nullptr;
    }
    setenv("KX_BROVLE_SIM", (dir + "/policyserver.json").c_str(), 1);
    setenv("KX_LOG_LEVEL", "10000", 1);
    auto service = std::make_unique<Child>(std::vector<std::string>{SVCHOST_PATH, SIEVE_LIBRARY, dir}, "",
                                           dir + "/svchost.log");
    unsetenv("KX_BROVLE_SIM");
    unsetenv("KX_LOG_LEVEL");
    return service;
  }

  // A free port held to the test's end: the service binds beside the hold,
  // no other process takes it meanwhile.
  std::uint16_t HeldPort() { return m_held.emplace_back(std::make_unique<kxtest::PortReservation>())->Port(); }

  // Waits until the service logging to `log` says it runs (true) or ends (false).
  static bool Runs(Child& service, const std::string& log) {
    const auto runs = [&] { return FileText(log).find("running; stop with") != std::string::npos; };
    kxtest::WaitFor([&] { return runs() || service.Ended(); }, kStartHang);
    return runs();
  }

  kxtest::TempCwd m_cwd;
  Json::Value m_doc;
  std::uint16_t m_port = 0;
  std::unique_ptr<kxtest::ArbiterProcess> m_broker;
  std::vector<std::unique_ptr<kxtest::PortReservation>> m_held;
};

TEST_P(EndToEndTest, OneTestProcess) {
  SeedThroughTheBroker();

  // Step: A commits category 2001 in the root role; B's subscription gets
  // the Added record with A's new view, and B reads it after Advance.
  IWorkspacePtr a = LogonA();
  IWorkspacePtr b = Logon(kWriter, kWriterPassword);
  Recorder rec;
  b->SetPingInterval(KxTimePeriod(0, 0, 0, 0, 200));
  b->Subscribe(true, rec);
  IViewPtr viewB = b->CreateView(IWorkspace::LatestView);
  IViewPtr viewA = a->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICategory> cat = RootRole(viewA)->AddCategory(nullptr, Loc("Remote News"), 2001);
  viewA->Checkin();
  const std::uint32_t id = cat->GetID().Object();
  EXPECT_TRUE(kxtest::WaitFor([&] { return rec.Has(ChangeRecord::Added, kCategoryType, id, viewA->GetID()); }, kLong));
  viewB->Advance(IWorkspace::LatestView);
  refcnt_ptr<ICategory> inB = viewB->GetObject<ICategory>(id);
  ASSERT_TRUE(inB);
  EXPECT_EQ("Remote News", inB->GetName());

  // Step: A checks it out for editing; B's check-out names A.
  cat->SetHierarchy(3);
  try {
    inB->SetHierarchy(4);
    ADD_FAILURE() << "B checked out what A holds";
  } catch (const IVersionedObject::CheckoutFailure& e) {
    EXPECT_EQ(kxpeers::PolicySeeder::LogonUser(m_doc) + "@127.0.0.1:" + std::to_string(m_port), e.GetCheckedOutBy());
  }
  viewA->Revert(0);
  b->CleanupBackgroundThread();
}

TEST_P(EndToEndTest, SeparateProcesses) {
  SeedThroughTheBroker();
  // Step: pbwatch subscribes in a process of its own and prints each change.
  const std::string out = m_cwd.path() + "/pbwatch.out";
  Child watch({PBWATCH_PATH, "--interval", "200", "127.0.0.1:" + std::to_string(m_port), kWriter}, kWriterPassword,
              out);
  ASSERT_TRUE(kxtest::WaitFor([&] { return FileText(out + ".err").find("watching") != std::string::npos; }, kLong))
      << FileText(out + ".err");
  IWorkspacePtr a = LogonA();
  IViewPtr viewA = a->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICategory> cat = RootRole(viewA)->AddCategory(nullptr, Loc("Watched"), 2002);
  viewA->Checkin();
  const std::string line =
      "Added 54 " + std::to_string(cat->GetID().Object()) + " view " + std::to_string(viewA->GetID()) + "\n";
  EXPECT_TRUE(kxtest::WaitFor([&] { return FileText(out).find(line) != std::string::npos; }, kLong))
      << FileText(out) << FileText(out + ".err");

  // Step: the database saver writes two new categories through libsieve's
  // broker agent, which finds the broker through its configuration service
  // (the simulator reads "./policyserver.json").
  WriteBrokersFile(m_cwd.path() + "/policyserver.json");
  KxBrovleSim::Reset();
  const CategoryList_wt database = DatabaseList(a->CreateView(IWorkspace::LatestView), {201, 202});
  std::uint32_t savedView = 0;
  {
    KxBrokerAgent agent(false, false);
    kxtest::ScopedSingleton<KxBrokerAgent> published(&agent);
    KxDBSaver saver;
    saver.GetCategoryRef() = database;
    saver.SaveCategories(7);

    // pbwatch prints an Added line for each new category and an Edited line
    // for each set and template that got an entry for it.
    IViewPtr saved = a->CreateView(IWorkspace::LatestView);
    savedView = saved->GetID();
    std::vector<std::string> lines;
    const auto expect = [&](const char* op, std::uint16_t type, std::uint32_t id) {
      lines.push_back(std::string(op) + " " + std::to_string(type) + " " + std::to_string(id) + " view " +
                      std::to_string(savedView) + "\n");
    };
    std::vector<refcnt_ptr<ICategory>> added;
    for (auto it = saved->GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == 201 || it.Current()->GetExternalID() == 202) added.push_back(it.Current());
    }
    ASSERT_EQ(2u, added.size());
    for (const refcnt_ptr<ICategory>& c : added) expect("Added", kCategoryType, c->GetID().Object());
    const auto gotEntry = [&](const CategoryMap& map) {
      return std::any_of(added.begin(), added.end(), [&](const refcnt_ptr<ICategory>& c) { return map.Find(*c); });
    };
    for (auto it = saved->GetAllObjects<ICategorySet>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (gotEntry(it.Current()->GetMap())) expect("Edited", kCategorySetType, it.Current()->GetID().Object());
    }
    for (auto it = saved->GetAllObjects<ICategorySetTemplate>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (gotEntry(it.Current()->GetMap())) expect("Edited", kCategorySetTemplateType, it.Current()->GetID().Object());
    }
    EXPECT_LT(2u, lines.size()) << "no set or template received the new categories";
    EXPECT_TRUE(kxtest::WaitFor(
        [&] {
          const std::string text = FileText(out);
          return std::all_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return text.find(l) != std::string::npos; });
        },
        kLong))
        << FileText(out) << FileText(out + ".err");

    // Step: a second save of the same data writes nothing.
    KxDBSaver again;
    again.GetCategoryRef() = database;
    again.SaveCategories(7);
  }
  std::remove((m_cwd.path() + "/policyserver.json").c_str());
  KxBrovleSim::Reset();  // an empty simulator for the tests after this one
  // No line falls between the first save's view and a marker commit's.
  IViewPtr marker = a->CreateView(IWorkspace::LatestView);
  refcnt_ptr<ICategory> markerCat = RootRole(marker)->AddCategory(nullptr, Loc("Marker"), 2004);
  marker->Checkin();
  const std::string markerLine =
      "Added 54 " + std::to_string(markerCat->GetID().Object()) + " view " + std::to_string(marker->GetID()) + "\n";
  ASSERT_TRUE(kxtest::WaitFor([&] { return FileText(out).find(markerLine) != std::string::npos; }, kLong))
      << FileText(out) << FileText(out + ".err");
  std::istringstream printed(FileText(out));
  for (std::string l; std::getline(printed, l);) {
    const std::uint32_t view = static_cast<std::uint32_t>(std::stoul(l.substr(l.rfind(' ') + 1)));
    EXPECT_TRUE(view <= savedView || view == marker->GetID()) << "written by the second save: " << l;
  }
  EXPECT_EQ(0, watch.Stop(SIGTERM));
}

TEST_P(EndToEndTest, BrokerRestartUnderTheFilteringService) {
  SeedThroughTheBroker();
  const std::string dir = m_cwd.path() + "/service";
  std::unique_ptr<Child> service = StartService(dir, HeldPort());
  ASSERT_TRUE(service);
  const std::string log = dir + "/svchost.log";
  const auto logged = [&](const std::string& text) { return FileText(log + ".err").find(text) != std::string::npos; };
  // "Connected" comes before the agent's first view and subscription: the
  // service has started only once it says it runs.
  ASSERT_TRUE(Runs(*service, log)) << FileText(log + ".err");
  EXPECT_TRUE(logged("BrokerAgent: Connected to Broker Server")) << FileText(log + ".err");
  ASSERT_TRUE(m_broker->Running()) << m_broker->Log();

  // Step: the broker stops and starts again on the same port and store.
  // The broker keeps sessions, views and change lists in its store, so a
  // restart between two pings goes unnoticed: it stays down until the
  // service's next ping has failed.
  EXPECT_EQ(0, m_broker->Stop());
  EXPECT_TRUE(kxtest::WaitFor([&] { return logged("OutOfSyncException"); }, kLong)) << FileText(log + ".err");
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  // A marker commit through another client reaches the reconnected service.
  IWorkspacePtr a = LogonA();
  IViewPtr view = a->CreateView(IWorkspace::LatestView);
  RootRole(view)->AddCategory(nullptr, Loc("Marker"), 2003);
  view->Checkin();
  EXPECT_TRUE(kxtest::WaitFor([&] { return logged("BrokerAgent: Notify all callbacks"); }, kLong))
      << FileText(log + ".err");
  EXPECT_EQ(0, service->Stop(SIGTERM)) << FileText(log + ".err");
}

// The API server's part of the path, in real processes: a category and its
// URLs committed through the REST API reach the broker, the filtering
// service learns the category from the broker's change, and the rebuilt
// custom database, loaded into the simulated engine, makes the service's
// lookups answer the new category.
class ApiServerPath {
 public:
  explicit ApiServerPath(const std::string& root) : m_root(root) {}

  std::string Rest(const std::string& route) const {
    return "https://127.0.0.1:" + std::to_string(m_rest.Port()) + "/api/web/v1/categories" + route;
  }
  kxtest::CurlAnswer Call(const std::string& method, const std::string& route, const std::string& user) const {
    return kxtest::Curl(m_root, Rest(route), {"--cacert", m_ca.CaCertFile(), "-u", user, "-X", method});
  }
  kxtest::CurlAnswer Send(const std::string& method, const std::string& route, const std::string& body) const {
    return kxtest::Curl(m_root, Rest(route),
                        {"--cacert", m_ca.CaCertFile(), "-u", Api(), "-X", method, "-H",
                         "Content-Type: application/json", "--data", body});
  }
  std::string Api() const { return "api:" + m_apiPassword; }
  std::string Status() const { return Call("GET", "/status?noflush=T", Api()).body; }

  // Starts a transaction, sends the requests (each body naming it as %T)
  // and commits; every answer is checked against its expected status.
  std::string Transaction(const std::vector<std::pair<std::string, std::string>>& requests) {
    const auto start = Call("POST", "/start", Api());
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string id = Parse(start.body)["Transaction ID"].asString();
    std::string answers;
    for (const auto& r : requests) {
      std::string body = r.second;
      body.replace(body.find("%T"), 2, id);
      const std::size_t space = r.first.find(' ');
      const auto answer = Send(r.first.substr(0, space), r.first.substr(space + 1), body);
      EXPECT_EQ(answer.status, 200) << r.first << " " << body << " " << answer.body;
      answers += answer.body;
    }
    const auto commit = Call("POST", "/commit?transactionid=" + id, Api());
    EXPECT_EQ(commit.status, 200) << commit.body;
    return answers;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value doc;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    Json::parseFromStream(b, in, &doc, &errors);
    return doc;
  }

  // The status route's latest "Database cdb<n>.db created ..." line, or "".
  std::string DatabaseLine() const {
    std::istringstream in(Status());
    std::string found;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Database cdb") != std::string::npos) found = line;
    }
    return found;
  }
  std::vector<std::string> Files(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(dir, error)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("cdb", 0) == 0 && name.size() > 6 && name.substr(name.size() - 3) == ".db") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // daltprobe's decoded exchange with the filtering service.
  std::string Probe(const std::vector<std::string>& fields) const {
    std::vector<std::string> args{DALTPROBE_PATH, "127.0.0.1:" + std::to_string(m_dalt.Port())};
    args.insert(args.end(), fields.begin(), fields.end());
    const std::string out = m_root + "/probe.out";
    std::remove(out.c_str());
    kxtest::RunProgram(args, out);
    return FileText(out);
  }

  std::string m_root;
  kxtest::TestCa m_ca;
  std::string m_apiPassword = "e2e-" + std::to_string(::getpid()) + "-api";
  // Held to the test's end: the servers bind beside the holds.
  kxtest::PortReservation m_rest, m_dalt;
};

// The hex bytes of the last message daltprobe printed (the reply).
std::string ReplyHex(const std::string& probe) {
  const std::size_t at = probe.rfind("Raw Data:\n");
  if (at == std::string::npos) return std::string();
  std::string hex;
  for (std::size_t i = at + 10; i < probe.size() && (std::isxdigit(static_cast<unsigned char>(probe[i])) || probe[i] == '\n'); ++i) {
    if (probe[i] != '\n') hex += probe[i];
  }
  return hex;
}

std::string HexOf(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

// The category number a type-135 reply carries (its body is the number and
// a reserved zero); -1 without a reply.
long UrlCategory(const std::string& probe) {
  const std::string hex = ReplyHex(probe);
  if (hex.size() < 8) return -1;
  return std::stol(hex.substr(hex.size() - 8, 4), nullptr, 16);
}

TEST_P(EndToEndTest, ApiServerToTheFilteringService) {
  ApiServerPath api(m_cwd.path());
  // Set-up: the model seeded with an API credential.
  Json::Value doc = m_doc;
  Json::Value credential;
  credential["user"] = "api";
  credential["password"] = api.m_apiPassword;
  doc["webFiltering"]["apiCredentials"].append(credential);
  kxtest::WriteFile(m_cwd.path() + "/seed.json", doc.toStyledString());
  ASSERT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--broker", "127.0.0.1:" + std::to_string(m_port), "seed.json"},
                                  m_cwd.path() + "/pbseed.log"))
      << FileText(m_cwd.path() + "/pbseed.log");

  // The simulated engine on 127.0.0.2.
  const std::string engineOut = m_cwd.path() + "/catenginesim.out";
  Child engine({CATENGINESIM_PATH, "--address", "127.0.0.2", "--port", "0"}, "", engineOut);
  unsigned enginePort = 0;
  ASSERT_TRUE(kxtest::WaitFor([&] { return std::sscanf(FileText(engineOut).c_str(), "port %u", &enginePort) == 1; }, kLong))
      << FileText(engineOut + ".err");

  // The filtering service: engine stage on (the default), its engine the
  // simulator, no DNS lookups of URLs.
  const std::string dir = m_cwd.path() + "/service";
  std::unique_ptr<Child> service = StartService(
      dir, api.m_dalt.Port(),
      "RuleDeskIp=127.0.0.2\nRuleDeskPort=" + std::to_string(enginePort) + "\nLookupCatEngineCats=true\nDNSLookup=off\n");
  ASSERT_TRUE(service);
  const std::string serviceLog = dir + "/svchost.log";
  ASSERT_TRUE(Runs(*service, serviceLog)) << FileText(serviceLog + ".err");

  // RuleDesk in a directory of its own.
  const std::string desk = m_cwd.path() + "/ruledesk";
  const std::string cdb = desk + "/CDatabase";
  ASSERT_EQ(0, ::mkdir(desk.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(cdb.c_str(), 0755));
  std::string brokers = BrokersText();
  brokers.replace(brokers.find('{'), 1, "{ \"applications\": { \"Rule Desk\": \"e2e-ruledesk\" },");
  kxtest::WriteFile(desk + "/policyserver.json", brokers);
  kxtest::WriteFile(desk + "/kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n"
                                            "BrokerTrustFile=" + m_cwd.path() + "/trust.pem\n");
  kxtest::WriteFile(desk + "/RuleDeskSrv.crt", FileText(api.m_ca.ServerCertFile()));
  kxtest::WriteFile(desk + "/RuleDeskSrv.key", FileText(api.m_ca.ServerKeyFile()));
  kxtest::WriteFile(desk + "/ApiParameters.ini",
                    "[Api]\nRestServerPort=" + std::to_string(api.m_rest.Port()) +
                        "\nCatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(enginePort) +
                        "\nCDatabasePath=" + cdb + "\nMasterDbPath=" + dir + "/Kestrion\nKeepLastNCustomDbs=3\n");
  const std::string deskLog = desk + "/run.log";
  setenv("KX_LOG_LEVEL", "10000", 1);
  Child ruledesk({RULEDESK_PROGRAM}, "", deskLog, desk);
  unsetenv("KX_LOG_LEVEL");
  ASSERT_TRUE(kxtest::WaitFor([&] { return api.Call("GET", "", api.Api()).status == 200; }, kLong))
      << FileText(deskLog) << FileText(deskLog + ".err");

  // Start: the first rebuild puts one database in CDatabasePath and in
  // "healthy", and the status route reports it.
  std::string database;
  ASSERT_TRUE(kxtest::WaitFor([&] { return !(database = api.DatabaseLine()).empty(); }, kLong)) << api.Status();
  EXPECT_EQ(api.Files(cdb).size(), 1u);
  EXPECT_EQ(api.Files(cdb + "/healthy"), api.Files(cdb));
  // The status document's parts are updated one by one: wait for each.
  for (const char* text : {"\"Cat Engine Health\" : \"OK\"", "\"HttpServer Health\" : \"OK\"", "\"Build Status\" : \"Done\"",
                           "for transaction Build triggered from another Management API instance - "}) {
    EXPECT_TRUE(kxtest::WaitFor([&] { return api.Status().find(text) != std::string::npos; }, kLong)) << text << api.Status();
  }
  // Waits for a database line that names a file other than the last one.
  const auto newDatabase = [&] {
    const std::string name = database.substr(0, database.find(" created"));
    return kxtest::WaitFor([&] {
      const std::string line = api.DatabaseLine();
      if (line.empty() || line.substr(0, line.find(" created")) == name) return false;
      database = line;
      return true;
    }, kLong);
  };

  // Transaction 1: the category.
  const std::string added = api.Transaction(
      {{"POST ", R"({"Transaction ID": "%T", "Categories": [{"Category Name": "E2E Shops", "Category Description": "end to end"}]})"}});
  EXPECT_NE(added.find("\"Category Name\" : \"E2E Shops\""), std::string::npos) << added;
  // The transaction's own result lines last only until the rebuild that its
  // commit's change notification queues replaces them, so wait on the data
  // bridge's counts, which stay (the lines are checked by the unit tests).
  ASSERT_TRUE(kxtest::WaitFor([&] { return api.Status().find("\"Total API-managed categories from last call\" : 1") != std::string::npos; }, kLong))
      << api.Status();
  ASSERT_TRUE(newDatabase()) << api.Status();
  unsigned number = 0;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    const Json::Value listed = ApiServerPath::Parse(api.Call("GET", "", api.Api()).body);
    for (const Json::Value& c : listed["Categories"]) {
      if (c["Category Name"].asString() == "E2E Shops" && c["Category ID"].isUInt()) {
        EXPECT_EQ(c["Category Owner"].asString(), "API");
        number = c["Category ID"].asUInt();
      }
    }
    return number != 0;
  }, kLong));
  EXPECT_GE(number, 1899u);
  const std::string n = std::to_string(number);
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReplyHex(api.Probe({"134", "u16:" + n})).find(HexOf("E2E Shops")) != std::string::npos; },
                              kLong))
      << api.Probe({"134", "u16:" + n}) << FileText(serviceLog + ".err").substr(0, 2000);

  // Transaction 2: URLs and addresses; the engine stage answers them.
  api.Transaction({{"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "E2E Shops", "URLs": ["shop.e2e.example", "https://pay.e2e.example/checkout"]})"},
                   {"PUT /urls", R"({"Transaction ID": "%T", "Category Name": "E2E Shops", "IPs": ["192.0.2.0/28"]})"}});
  // Two URLs as named, though shop.e2e.example is stored once per protocol.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    const std::string status = api.Status();
    return status.find("\"Total URLs from last call\" : 2") != std::string::npos &&
           status.find("\"Total IP addresses from last call\" : 1") != std::string::npos;
  }, kLong)) << api.Status();
  const auto lookup = [&](const std::string& url, const char* address) {
    return UrlCategory(api.Probe({"135", std::string("ipv4:") + address, "text:" + url}));
  };
  EXPECT_TRUE(kxtest::WaitFor([&] { return lookup("http://shop.e2e.example/", "203.0.113.10") == long(number); }, kLong))
      << api.Probe({"135", "ipv4:203.0.113.10", "text:http://shop.e2e.example/"}) << api.Status();
  EXPECT_EQ(lookup("https://pay.e2e.example/checkout", "203.0.113.10"), long(number));
  EXPECT_EQ(lookup("http://other.e2e.example/", "192.0.2.9"), long(number));
  EXPECT_NE(lookup("http://other.e2e.example/", "198.51.100.1"), long(number));
  // A private destination answers the demo's non-Internet category first.
  EXPECT_EQ(lookup("http://shop.e2e.example/", "10.0.0.1"), 149);
  database = api.DatabaseLine();

  // A change outside the API: the test's own workspace adds a URL to the
  // category's custom URL object, and RuleDesk rebuilds on its own.
  {
    IWorkspacePtr ws = LogonA();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    bool found = false;
    for (auto it = RootRole(view)->GetCustomizedUrls()->GetIterator(); !it.AtEnd() && !found; it.Next()) {
      if (it.Current()->GetCategory() && std::int64_t{it.Current()->GetCategory()->GetExternalID()} == number) {
        it.Current()->AddString("http://late.e2e.example");
        found = true;
      }
    }
    ASSERT_TRUE(found) << "no custom URL object of the category";
    view->Checkin();
    // The rebuild the change queued: a new database "for transaction Build
    // triggered from another Management API instance", which answers the
    // new URL.
    EXPECT_TRUE(kxtest::WaitFor([&] { return lookup("http://late.e2e.example/", "203.0.113.10") == long(number); }, kLong))
        << api.Status();
    EXPECT_TRUE(kxtest::WaitFor([&] {
      const std::string line = api.DatabaseLine();
      return line.find("for transaction Build triggered from another Management API instance - ") != std::string::npos &&
             line.substr(0, line.find(" created")) != database.substr(0, database.find(" created"));
    }, kLong)) << api.Status();
  }

  // Transactions 3 and 4: the URLs go, then the category.
  api.Transaction({{"DELETE /urls", R"({"Transaction ID": "%T", "Category Name": "E2E Shops", "URLs": ["*"]})"}});
  EXPECT_TRUE(kxtest::WaitFor([&] { return lookup("http://shop.e2e.example/", "203.0.113.10") != long(number); }, kLong));
  api.Transaction({{"DELETE ", R"({"Transaction ID": "%T", "Category Names": ["E2E Shops"]})"}});
  EXPECT_TRUE(kxtest::WaitFor([&] { return api.Call("GET", "", api.Api()).body.find("E2E Shops") == std::string::npos; }, kLong));
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const std::string hex = ReplyHex(api.Probe({"134", "u16:" + n}));
    return hex.size() >= 8 && hex.substr(hex.size() - 4) == "0000";
  }, kLong)) << api.Probe({"134", "u16:" + n});

  // Negative: a wrong password, then the credential deleted by the test's
  // workspace.
  EXPECT_EQ(api.Call("GET", "", "api:wrong").status, 403);
  {
    IWorkspacePtr ws = LogonA();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IApiCredential>()->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->Delete();
    view->Checkin();
  }
  EXPECT_TRUE(kxtest::WaitFor([&] { return api.Call("GET", "", api.Api()).status == 403; }, kLong));

  // SIGTERM stops the processes with exit 0; one database file is left,
  // and "healthy" keeps at most KeepLastNCustomDbs.
  EXPECT_EQ(0, ruledesk.Stop(SIGTERM)) << FileText(deskLog);
  EXPECT_EQ(0, service->Stop(SIGTERM)) << FileText(serviceLog + ".err").substr(0, 2000);
  EXPECT_EQ(0, engine.Stop(SIGTERM));
  EXPECT_EQ(0, m_broker->Stop());
  EXPECT_EQ(api.Files(cdb).size(), 1u);
  EXPECT_LE(api.Files(cdb + "/healthy").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Broker, EndToEndTest, ::testing::Values("Sqlite", "Postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// PostgreSQL late at boot: the broker starts without its database and
// answers NoDatabase; the filtering service started against it waits, its
// log naming the cause, and a stop then ends it at once with that cause; a
// second service waits as long, and once PostgreSQL starts it serves without
// a restart.
class DatabaseLateTest : public EndToEndTest {};

TEST_P(DatabaseLateTest, TheServiceWaitsForTheBrokersDatabaseAndServesOnceItComes) {
  kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
  SeedThroughTheBroker();
  EXPECT_EQ(0, m_broker->Stop());
  // The cluster serves the tests after this one whatever happens here.
  struct Restart {
    kxtest::PostgresCluster* cluster;
    ~Restart() {
      if (!cluster->Running()) cluster->Start();
    }
  } restart{cluster};
  cluster->Stop();
  ASSERT_TRUE(m_broker->Start()) << m_broker->Log();
  const std::string waiting = "The policy broker's database cannot be reached (the policy broker at localhost:" +
                              std::to_string(m_port) + ": OutOfSyncException(1): ServerException(3): the policy "
                              "broker answered GetDatabaseVersion with NoDatabase (the broker cannot reach its "
                              "policy database)";

  // A stop during the wait ends the service, naming the database.
  {
    const std::string dir = m_cwd.path() + "/stopped";
    std::unique_ptr<Child> service = StartService(dir, HeldPort());
    ASSERT_TRUE(service);
    const std::string log = dir + "/svchost.log.err";
    ASSERT_TRUE(kxtest::WaitFor([&] { return FileText(log).find(waiting) != std::string::npos || service->Ended(); },
                                kStartHang))
        << FileText(log);
    ASSERT_FALSE(service->Ended()) << FileText(log);
    EXPECT_EQ(1, service->Stop(SIGTERM)) << FileText(log);
    // The first error of the log (scripts/run's summary shows it) names the cause.
    std::istringstream lines(FileText(log));
    std::string first;
    for (std::string line; first.empty() && std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos) first = line;
    }
    EXPECT_NE(std::string::npos, first.find("Cannot connect to the policy broker: ")) << FileText(log);
    EXPECT_NE(std::string::npos, first.find("NoDatabase (the broker cannot reach its policy database)")) << first;
    EXPECT_NE(std::string::npos, first.find("a stop was asked")) << first;
  }

  // PostgreSQL starts while the service waits: it serves, never restarted.
  const std::string dir = m_cwd.path() + "/late";
  const std::uint16_t dalt = HeldPort();
  std::unique_ptr<Child> service = StartService(dir, dalt);
  ASSERT_TRUE(service);
  const std::string log = dir + "/svchost.log";
  ASSERT_TRUE(kxtest::WaitFor([&] { return FileText(log + ".err").find(waiting) != std::string::npos || service->Ended(); },
                              kStartHang))
      << FileText(log + ".err");
  cluster->Start();
  ASSERT_TRUE(Runs(*service, log)) << FileText(log + ".err");
  const std::string text = FileText(log + ".err");
  EXPECT_NE(std::string::npos, text.find("BrokerAgent: Connected to Broker Server localhost")) << text;
  EXPECT_EQ(std::string::npos, text.find("Failed to connect to Broker Server")) << text;
  const std::string out = m_cwd.path() + "/late-probe.out";
  kxtest::RunProgram({DALTPROBE_PATH, "127.0.0.1:" + std::to_string(dalt), "135", "ipv4:127.0.0.1",
                      "text:http://blocked.example/x"},
                     out);
  EXPECT_LT(0, UrlCategory(FileText(out))) << FileText(out);
  EXPECT_EQ(0, service->Stop(SIGTERM)) << FileText(log + ".err").substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Broker, DatabaseLateTest, ::testing::Values("Postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The lines of `text` logged at info level or above.
std::vector<std::string> Told(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char* level : {" INFO [", " WARN [", " ERROR [", " FATAL ["}) {
      if (line.find(level) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether a connection to local port `port` holds bytes nobody has read
// (a request to a stopped broker), from /proc/net/tcp and tcp6.
bool UnreadBytesAtPort(std::uint16_t port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(FileText(file));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = queues.find(':');
      if (local.size() < 5 || local.substr(local.size() - 5) != hexPort || colon == std::string::npos) continue;
      if (std::stoul(queues.substr(colon + 1), nullptr, 16) > 0) return true;
    }
  }
  return false;
}

// Everything running on the test cluster: the broker, the filtering
// service, RuleDesk and the engine simulator.
class OutageTest : public EndToEndTest {
 protected:
  void StartEverything() {
    Json::Value doc = m_doc;
    Json::Value credential;
    credential["user"] = "api";
    credential["password"] = m_api.m_apiPassword;
    doc["webFiltering"]["apiCredentials"].append(credential);
    kxtest::WriteFile(m_cwd.path() + "/seed.json", doc.toStyledString());
    ASSERT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--broker", "127.0.0.1:" + std::to_string(m_port), "seed.json"},
                                    m_cwd.path() + "/pbseed.log"))
        << FileText(m_cwd.path() + "/pbseed.log");
    const std::string engineOut = m_cwd.path() + "/catenginesim.out";
    m_engine = std::make_unique<Child>(std::vector<std::string>{CATENGINESIM_PATH, "--address", "127.0.0.2", "--port", "0"},
                                       "", engineOut);
    unsigned enginePort = 0;
    ASSERT_TRUE(kxtest::WaitFor([&] { return std::sscanf(FileText(engineOut).c_str(), "port %u", &enginePort) == 1; }, kLong))
        << FileText(engineOut + ".err");
    const std::string dir = m_cwd.path() + "/service";
    m_service = StartService(dir, m_api.m_dalt.Port(),
                             "RuleDeskIp=127.0.0.2\nRuleDeskPort=" + std::to_string(enginePort) + "\nDNSLookup=off\n");
    ASSERT_TRUE(m_service);
    m_serviceLog = dir + "/svchost.log.err";
    ASSERT_TRUE(Runs(*m_service, dir + "/svchost.log")) << FileText(m_serviceLog);

    const std::string desk = m_cwd.path() + "/ruledesk";
    const std::string cdb = desk + "/CDatabase";
    ASSERT_EQ(0, ::mkdir(desk.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(cdb.c_str(), 0755));
    std::string brokers = BrokersText();
    brokers.replace(brokers.find('{'), 1, "{ \"applications\": { \"Rule Desk\": \"e2e-ruledesk\" },");
    kxtest::WriteFile(desk + "/policyserver.json", brokers);
    kxtest::WriteFile(desk + "/kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n"
                                              "BrokerTrustFile=" + m_cwd.path() + "/trust.pem\n");
    kxtest::WriteFile(desk + "/RuleDeskSrv.crt", FileText(m_api.m_ca.ServerCertFile()));
    kxtest::WriteFile(desk + "/RuleDeskSrv.key", FileText(m_api.m_ca.ServerKeyFile()));
    kxtest::WriteFile(desk + "/ApiParameters.ini",
                      "[Api]\nRestServerPort=" + std::to_string(m_api.m_rest.Port()) +
                          "\nCatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(enginePort) +
                          "\nCDatabasePath=" + cdb + "\nMasterDbPath=" + dir + "/Kestrion\nKeepLastNCustomDbs=3\n");
    m_deskLog = desk + "/run.log.err";
    setenv("KX_LOG_LEVEL", "10000", 1);
    m_desk = std::make_unique<Child>(std::vector<std::string>{RULEDESK_PROGRAM}, "", desk + "/run.log", desk);
    unsetenv("KX_LOG_LEVEL");
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_api.Call("GET", "", m_api.Api()).status == 200; }, kLong))
        << FileText(m_deskLog);
    ASSERT_TRUE(kxtest::WaitFor([&] { return m_api.Status().find("\"Build Status\" : \"Done\"") != std::string::npos; }, kLong))
        << m_api.Status();
  }

  ApiServerPath m_api{m_cwd.path()};
  std::unique_ptr<Child> m_engine, m_service, m_desk;
  std::string m_serviceLog, m_deskLog;
};

// PostgreSQL stopped while everything runs, then started again: each
// program tells the outage once, naming the cause, writes little while it
// lasts and tells its end once; the service and RuleDesk are connected again
// within seconds of the database's return.
TEST_P(OutageTest, ADatabaseAwayWhileEverythingRunsIsToldOnceAndItsEndOnce) {
  kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
  struct Restart {
    kxtest::PostgresCluster* cluster;
    ~Restart() {
      if (!cluster->Running()) cluster->Start();
    }
  } restart{cluster};
  ASSERT_NO_FATAL_FAILURE(StartEverything());
  const std::size_t serviceFrom = FileText(m_serviceLog).size();
  const std::size_t deskFrom = FileText(m_deskLog).size();
  const std::size_t brokerFrom = m_broker->Log().size();
  const auto service = [&] { return FileText(m_serviceLog).substr(serviceFrom); };
  const auto desk = [&] { return FileText(m_deskLog).substr(deskFrom); };
  const auto broker = [&] { return m_broker->Log().substr(brokerFrom); };

  cluster->Stop();
  // Held until each client has tried to reconnect five times: without a
  // back-off that is 10 s of pings, with it 15 s.
  const std::string failed = "Cannot reconnect to the policy broker: ";
  EXPECT_TRUE(kxtest::WaitFor([&] { return Count(service(), failed) >= 5 && Count(desk(), failed) >= 5; }, 60000))
      << service() << desk();
  const std::vector<std::string> serviceDuring = Told(service()), deskDuring = Told(desk()),
                                 brokerDuring = Told(broker());
  // One told failure each, naming the cause, whichever path met the outage
  // first (a reconnection, a view update, a save); a reconnection line
  // before it at most.
  const std::string error = " ERROR [";
  // The outage's lines per program, for a run's figures (--gtest_output=xml).
  for (const auto& [name, lines] : {std::pair{"service", &serviceDuring}, std::pair{"ruledesk", &deskDuring},
                                    std::pair{"broker", &brokerDuring}}) {
    RecordProperty(std::string(name) + "_errors", static_cast<int>(Count(Joined(*lines), error)));
    RecordProperty(std::string(name) + "_warnings", static_cast<int>(Count(Joined(*lines), " WARN [")));
    RecordProperty(std::string(name) + "_lines", Joined(*lines));
  }
  // Whether a reload met the outage (its loaders' lines, at any level).
  std::size_t reloadFailures = 0;
  for (const char* loader : {"policy broker error", "Broker exception occurred while loading",
                             "Error in reading protocols", "from Arbiter: "}) {
    reloadFailures += Count(service(), loader);
  }
  RecordProperty("service_reload_failures", static_cast<int>(reloadFailures));
  EXPECT_EQ(1u, Count(Joined(serviceDuring), error)) << Joined(serviceDuring);
  EXPECT_NE(std::string::npos, Joined(serviceDuring).find("NoDatabase")) << Joined(serviceDuring);
  EXPECT_LE(serviceDuring.size(), 2u) << Joined(serviceDuring);
  EXPECT_EQ(1u, Count(Joined(deskDuring), error)) << Joined(deskDuring);
  EXPECT_NE(std::string::npos, Joined(deskDuring).find("NoDatabase")) << Joined(deskDuring);
  EXPECT_LE(deskDuring.size(), 3u) << Joined(deskDuring);
  // The connection lost, then refused; the pool's "created new thread"
  // lines (workers started as clients reconnect, at most one per worker)
  // are not the outage's.
  const std::size_t workers = static_cast<std::size_t>(
      std::count_if(brokerDuring.begin(), brokerDuring.end(),
                    [](const std::string& line) { return line.find("[kstr.PolicyBroker.Service.MonitorJob]") != std::string::npos; }));
  EXPECT_LE(brokerDuring.size() - workers, 2u) << Joined(brokerDuring);
  EXPECT_NE(std::string::npos, Joined(brokerDuring).find("/kxpolicy is not available: ")) << Joined(brokerDuring);

  cluster->Start();
  const std::string serviceBack = "Connected to Policy Broker localhost";
  const std::string deskBack = "Connected to Arbiter Service";
  const std::string brokerBack = "The policy database is available again";
  EXPECT_TRUE(kxtest::WaitFor([&] { return Count(service(), serviceBack) > 0 && Count(desk(), deskBack) > 0; }, kLong))
      << service() << desk();
  const std::string serviceAfter = Joined(Told(service())), deskAfter = Joined(Told(desk())),
                    brokerAfter = Joined(Told(broker()));
  EXPECT_EQ(1u, Count(serviceAfter, serviceBack)) << serviceAfter;
  EXPECT_EQ(1u, Count(serviceAfter, error)) << serviceAfter;
  // (RuleDesk's rebuild after the reload connects a broker agent of its own.)
  EXPECT_LE(1u, Count(deskAfter, deskBack)) << deskAfter;
  EXPECT_EQ(1u, Count(deskAfter, error)) << deskAfter;
  EXPECT_EQ(1u, Count(brokerAfter, brokerBack)) << brokerAfter;
  // The reconnected service reloads from the new view.
  EXPECT_TRUE(kxtest::WaitFor([&] { return Count(service(), "BrokerAgent: Notify all callbacks") > 0; }, kLong))
      << service();

  EXPECT_EQ(0, m_desk->Stop(SIGTERM)) << FileText(m_deskLog).substr(0, 2000);
  EXPECT_EQ(0, m_service->Stop(SIGTERM)) << FileText(m_serviceLog).substr(0, 2000);
  EXPECT_EQ(0, m_engine->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Broker, OutageTest, ::testing::Values("Postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The SQLite store damaged under a running broker (its objects table's
// pages overwritten, its header and schema intact): the broker tells the
// damage once, not at every call that meets it; a filtering service started
// then says it has no policies and does not report a healthy status to its
// partners; the broker started again refuses the store, naming it.
class DamagedStoreTest : public EndToEndTest {};

TEST_P(DamagedStoreTest, IsToldOnceNoServiceCallsItselfHealthyAndARestartRefusesIt) {
  SeedThroughTheBroker();
  const std::size_t brokerFrom = m_broker->Log().size();
  ASSERT_LT(1u, PolicyDB::DamageTable(m_broker->Directory() + "/policy.db", "objects").size());

  const std::string dir = m_cwd.path() + "/service";
  const std::uint16_t dalt = HeldPort();
  std::unique_ptr<Child> service = StartService(dir, dalt);
  ASSERT_TRUE(service);
  const std::string log = dir + "/svchost.log";
  ASSERT_TRUE(Runs(*service, log)) << FileText(log + ".err");
  EXPECT_NE(std::string::npos, FileText(log + ".err").find("The filtering service has no policies"))
      << FileText(log + ".err");
  const std::string out = m_cwd.path() + "/status.out";
  kxtest::RunProgram({DALTPROBE_PATH, "127.0.0.1:" + std::to_string(dalt), "128"}, out);
  const std::string reply = ReplyHex(FileText(out));
  ASSERT_LE(28u, reply.size()) << FileText(out);
  EXPECT_EQ("0002", reply.substr(24, 4)) << "the server status; " << FileText(out);
  EXPECT_EQ(0, service->Stop(SIGTERM)) << FileText(log + ".err").substr(0, 2000);

  const std::string told = Joined(Told(m_broker->Log().substr(brokerFrom)));
  EXPECT_EQ(1u, Count(told, " ERROR [")) << told;
  EXPECT_EQ(1u, Count(told, "/policy.db is damaged (database disk image is malformed)")) << told;

  EXPECT_EQ(0, m_broker->Stop());
  const std::size_t restartFrom = m_broker->Log().size();
  EXPECT_FALSE(m_broker->Start()) << "started on a damaged store";
  const std::string refusal = m_broker->Log().substr(restartFrom);
  EXPECT_NE(std::string::npos, refusal.find("The policy store cannot be read, so the broker does not start: the policy "
                                            "store "))
      << refusal;
  EXPECT_NE(std::string::npos, refusal.find("/policy.db is damaged (SQLite's quick check: Page ")) << refusal;
}

INSTANTIATE_TEST_SUITE_P(Broker, DamagedStoreTest, ::testing::Values("Sqlite"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A broker that accepts connections but never answers (stopped with
// SIGSTOP): a stop of a running service ends it within seconds.
class BrokerHangTest : public EndToEndTest {
 protected:
  // Sends SIGTERM to `child`: true when it ends within `ms`.
  static bool EndsWithin(Child& child, int ms) {
    child.Signal(SIGTERM);
    return kxtest::WaitFor([&] { return child.Ended(); }, ms);
  }
  void TearDown() override {
    if (m_broker) m_broker->Signal(SIGCONT);
  }
};

TEST_P(BrokerHangTest, ARunningServiceStopsAtOnce) {
  SeedThroughTheBroker();
  const std::string dir = m_cwd.path() + "/service";
  std::unique_ptr<Child> service = StartService(dir, HeldPort());
  ASSERT_TRUE(service);
  ASSERT_TRUE(Runs(*service, dir + "/svchost.log")) << FileText(dir + "/svchost.log.err");
  ASSERT_TRUE(m_broker->Signal(SIGSTOP));
  // A ping has reached the stopped broker: the service waits for its answer.
  ASSERT_TRUE(kxtest::WaitFor([&] { return UnreadBytesAtPort(m_port); }, kLong));
  EXPECT_TRUE(EndsWithin(*service, 8000)) << FileText(dir + "/svchost.log.err");
  EXPECT_EQ(0, service->Stop(SIGKILL)) << FileText(dir + "/svchost.log.err");
}

// A service started while its broker accepts connections but does not
// answer says why it waits, and a stop then ends it at once.
TEST_P(BrokerHangTest, AStartingServiceSaysWhyItWaitsAndStopsAtOnce) {
  SeedThroughTheBroker();
  ASSERT_TRUE(m_broker->Signal(SIGSTOP));
  const std::string dir = m_cwd.path() + "/service";
  std::unique_ptr<Child> service = StartService(dir, HeldPort());
  ASSERT_TRUE(service);
  const std::string log = dir + "/svchost.log.err";
  ASSERT_TRUE(kxtest::WaitFor([&] {
    return FileText(log).find("does not answer (no answer within 10 s); the filtering service waits for it") !=
               std::string::npos ||
           service->Ended();
  }, kStartHang)) << FileText(log);
  EXPECT_FALSE(service->Ended()) << FileText(log);
  EXPECT_TRUE(EndsWithin(*service, 8000)) << FileText(log);
  EXPECT_NE(std::string::npos, FileText(log).find("a stop was asked while the filtering service waited for it"))
      << FileText(log);
  service->Stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerHangTest, ::testing::Values("Sqlite"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Runs `args` on a terminal of its own, answering each (prompt, answer) in
// turn once the prompt shows; its exit code. `transcript` gets what it wrote.
int RunOnTerminal(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& answers, std::string& transcript) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::size_t next = 0, seen = 0;
  char buffer[512];
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) break;
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    transcript.append(buffer, static_cast<std::size_t>(n));
    if (next < answers.size()) {
      const std::size_t at = transcript.find(answers[next].first, seen);
      if (at != std::string::npos) {
        seen = at + answers[next].first.size();
        const std::string line = answers[next].second + "\n";
        if (::write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        ++next;
      }
    }
  }
  ::close(terminal);
  return kxtest::WaitProgram(pid);
}

// docs/operations.md's PostgreSQL steps on an empty store, as written: the
// role and the database made with createuser -P and createdb (as the
// superuser), the broker and pbseed given the role by PGUSER and PGPASSFILE;
// seeding through the broker is refused with the cause and the cure;
// "pbseed --postgres" creates the first user and seeds; then the user logs
// on through the broker.
TEST(EndToEndPostgresTest, EmptyStoreIsSeededAsTheOperationsGuideSays) {
  kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
  kxtest::TempCwd cwd;
  const std::string guide = FileText(SOURCE_DIR "/docs/operations.md");
  for (const char* command : {"`createuser -P kxbroker`", "`createdb -O kxbroker kxpolicy`",
                              "`host:port:kxpolicy:kxbroker:password`"}) {
    ASSERT_NE(std::string::npos, guide.find(command)) << command;
  }
  // The cluster's own role and database come back whatever happens here.
  struct Restore {
    kxtest::PostgresCluster* cluster;
    ~Restore() {
      cluster->DropDatabase();
      cluster->Superuser("DROP ROLE IF EXISTS kxbroker", "postgres");
      cluster->CreateDatabase();
      cluster->SetClientEnvironment();
    }
  } restore{cluster};
  cluster->DropDatabase();
  const std::string password = "broker-" + std::to_string(::getpid());
  ::setenv("PGHOST", cluster->SocketDirectory().c_str(), 1);
  ::setenv("PGPORT", std::to_string(cluster->Port()).c_str(), 1);
  ::setenv("PGUSER", cluster->SuperuserName().c_str(), 1);
  ::unsetenv("PGPASSFILE");
  std::string transcript;
  const int created = RunOnTerminal({"createuser", "-P", "kxbroker"},
                                    {{"Enter password for new role:", password}, {"Enter it again:", password}},
                                    transcript);
  const int made = kxtest::RunProgram({"createdb", "-O", "kxbroker", "kxpolicy"}, cwd.path() + "/createdb.log");
  ::unsetenv("PGHOST");
  ::unsetenv("PGPORT");
  ASSERT_EQ(0, created) << transcript;
  ASSERT_EQ(0, made) << FileText(cwd.path() + "/createdb.log");
  kxtest::WriteFile(cwd.path() + "/broker.pgpass",
                    cluster->Host() + ":" + std::to_string(cluster->Port()) + ":kxpolicy:kxbroker:" + password + "\n");
  ASSERT_EQ(0, ::chmod((cwd.path() + "/broker.pgpass").c_str(), 0600));
  ::setenv("PGUSER", "kxbroker", 1);
  ::setenv("PGPASSFILE", (cwd.path() + "/broker.pgpass").c_str(), 1);
  kxtest::ArbiterProcess broker(ARBITER_PROGRAM, ARBITER_CATALOG, 0,
                                "adapter = DbBridge\nserver = " + cluster->Host() +
                                    "\nserver_port = " + std::to_string(cluster->Port()),
                                std::vector<std::string>{"libDbBridge.so", "libDatastorePlugin.so"});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(broker.ExportTrustFile(cwd.path() + "/trust.pem"));
  kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nBrokerTrustFile=" + cwd.path() + "/trust.pem\n");
  const std::string where = "127.0.0.1:" + std::to_string(broker.Port());
  EXPECT_EQ(1, kxtest::RunProgram({PBSEED_PATH, "--broker", where, SEED_MODEL}, cwd.path() + "/refused.log"));
  const std::string refused = FileText(cwd.path() + "/refused.log");
  EXPECT_NE(std::string::npos, refused.find("refused the logon of")) << refused;
  EXPECT_NE(std::string::npos, refused.find("pbseed --postgres <host:port>")) << refused;
  const std::string store = cluster->Host() + ":" + std::to_string(cluster->Port());
  EXPECT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--postgres", store, SEED_MODEL}, cwd.path() + "/direct.log"))
      << FileText(cwd.path() + "/direct.log");
  // The user logs on now; the store holds its one model already.
  EXPECT_EQ(1, kxtest::RunProgram({PBSEED_PATH, "--broker", where, SEED_MODEL}, cwd.path() + "/again.log"));
  const std::string again = FileText(cwd.path() + "/again.log");
  EXPECT_EQ(std::string::npos, again.find("refused the logon")) << again;
  EXPECT_NE(std::string::npos, again.find("the web-filtering root exists already")) << again;
}

}  // namespace
