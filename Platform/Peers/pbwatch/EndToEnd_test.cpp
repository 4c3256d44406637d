// The policy data path between processes: the broker (a child process in
// console mode over libDbSqlite.so, and over libDbBridge.so on the test
// PostgreSQL cluster), clients in the test process through the
// remote datastore, pbseed and pbwatch as programs of their own. Written as
// named steps; the steps that need the API server's data bridge, the category
// agent's reload and the categorisation engine's custom database are added
// with those parts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ArbiterProcess.h"
#include "ClearPassword.h"
#include "FreePort.h"
#include "ICategorySet.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxBrovleSim.h"
#include "KxDBSaver.h"
#include "KxDBSaverCategories.h"
#include "Library.h"
#include "PolicySeeder.h"
#include "PostgresCluster.h"
#include "PostgresConnection.h"
#include "ScopedSingleton.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "Subprocess.h"
#include "TempCwd.h"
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
// a file; killed by the destructor if still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& input, const std::string& outPath) {
    int in[2];
    if (pipe(in) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen((outPath + ".err").c_str(), "w", stderr)) {
        _exit(127);
      }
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
    kill(m_pid, sig);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
};

// The broker's database: "Sqlite" (a file) or "Postgres" (the test cluster).
class EndToEndTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::ifstream in(SEED_MODEL);
    std::stringstream text;
    text << in.rdbuf();
    m_doc = kxpeers::PolicySeeder::Parse(text.str());
    m_port = kxtest::FreeTcpUdpPort();
    const bool postgres = std::string(GetParam()) == "Postgres";
    kxtest::PostgresCluster* cluster = nullptr;
    if (postgres) {
      cluster = kxtest::PostgresCluster::Shared();
      if (cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
      cluster->ResetDatabase();
      cluster->SetClientEnvironment();  // the broker's libpq finds the role and password there too
    }
    m_broker = std::make_unique<kxtest::ArbiterProcess>(
        ARBITER_PROGRAM, ARBITER_CATALOG, m_port,
        postgres ? "adapter = DbBridge\nserver = " + cluster->Host() + "\nserver_port = " + std::to_string(cluster->Port())
                 : std::string("adapter = DbSqlite\nserver = policy.db"),
        std::vector<std::string>{postgres ? "libDbBridge.so" : "libDbSqlite.so", "libDatastorePlugin.so"});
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
  void WriteBrokersFile(const std::string& path) {
    std::string text = FileText(RUN_DATA "/policyserver.json");
    for (std::size_t at; (at = text.find("55880")) != std::string::npos;) text.replace(at, 5, std::to_string(m_port));
    kxtest::WriteFile(path, text);
  }

  // Step: pbseed --broker seeds the model through the remote client.
  void SeedThroughTheBroker() {
    EXPECT_EQ(0, kxtest::RunProgram({PBSEED_PATH, "--broker", "127.0.0.1:" + std::to_string(m_port), SEED_MODEL},
                                    m_cwd.path() + "/pbseed.log"))
        << FileText(m_cwd.path() + "/pbseed.log");
  }

  kxtest::TempCwd m_cwd;
  Json::Value m_doc;
  std::uint16_t m_port = 0;
  std::unique_ptr<kxtest::ArbiterProcess> m_broker;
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
  RootRole(viewA)->AddCategory(nullptr, Loc("User-Defined"), 64);  // the saver's step needs it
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
  // The filtering service's working directory, as scripts/run fills it, on
  // free ports and naming this broker.
  const std::string dir = m_cwd.path() + "/service";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  kxtest::WriteFile(dir + "/qrmserver.ini", "[KestrionServer]\nKestrionServerPort=" +
                                                std::to_string(kxtest::FreeTcpUdpPort()) + "\nBlockMsgServerPort=" +
                                                std::to_string(kxtest::FreeTcpUdpPort()) + "\n");
  WriteBrokersFile(dir + "/policyserver.json");
  kxtest::WriteFile(dir + "/kestrion.ini", "[UID]\nQRMServer=0b7c6a2e-48a1-4f53-9c7e-0e2d4f9b1a11\n[PolicyServer]\n"
                                           "BrokerTrustFile=" + m_cwd.path() + "/trust.pem\n");
  ASSERT_EQ(0, kxtest::RunProgram({MASTERDBGEN_PATH, "--encrypt", "--json", RUN_DATA "/masterdb.json", "-o",
                                   dir + "/Kestrion"}));
  setenv("KX_BROVLE_SIM", (dir + "/policyserver.json").c_str(), 1);
  setenv("KX_LOG_LEVEL", "10000", 1);
  const std::string log = dir + "/svchost.log";
  Child service({SVCHOST_PATH, SIEVE_LIBRARY, dir}, "", log);
  unsetenv("KX_BROVLE_SIM");
  unsetenv("KX_LOG_LEVEL");
  const auto logged = [&](const std::string& text) { return FileText(log + ".err").find(text) != std::string::npos; };
  // "Connected" comes before the agent's first view and subscription: the
  // service has started only once it says it runs.
  ASSERT_TRUE(kxtest::WaitFor([&] { return FileText(log).find("running; stop with") != std::string::npos; }, kLong))
      << FileText(log + ".err");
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
  EXPECT_EQ(0, service.Stop(SIGTERM)) << FileText(log + ".err");
}

INSTANTIATE_TEST_SUITE_P(Broker, EndToEndTest, ::testing::Values("Sqlite", "Postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
