// The database saver's full save through the broker agent, with the broker
// in process (remote:0) and in a child process reached through the remote
// datastore (remote:1: console mode over libDbSqlite.so, loopback, one
// broker per full save); and a second save of the same data, which reads the
// broker and writes nothing. The same model and lists both ways: a root
// role, a main role with 50 / scale sub-roles, each with a template and a
// set; the lists of KxDBSaverBenchData.h (scale 100 is the smoke run's).
#include <benchmark/benchmark.h>

#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ArbiterProcess.h"
#include "BrokerFixture.h"
#include "ClearPassword.h"
#include "FakeService.h"
#include "IWorkspace.h"
#include "KxConnectedBroker.h"
#include "KxDBSaver.h"
#include "KxDBSaverBenchData.h"
#include "KxQRMSvrIniParameters.h"
#include "Library.h"
#include "PolicySeeder.h"
#include "ResetPlatform.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "TempCwd.h"

namespace {

using kstr::PolicyBroker::IViewPtr;
using kstr::PolicyBroker::IWorkspace;
using kstr::PolicyBroker::IWorkspacePtr;

const char kUser[] = "saver";
const char kPassword[] = "saver-pass";

Json::Value Role(const std::string& name) {
  Json::Value role;
  role["name"] = name;
  role["categorySetTemplate"]["name"] = name + " template";
  Json::Value set;
  set["name"] = name + " set";
  set["mode"] = 0;
  role["categorySets"].append(set);
  return role;
}

Json::Value Model(int scale) {
  Json::Value doc;
  Json::Value user;
  user["name"] = kUser;
  user["password"] = kPassword;
  doc["users"].append(user);
  doc["logon"] = kUser;
  doc["webFiltering"]["name"] = "Web Filtering";
  Json::Value root = Role("Root");
  root["protocolSetTemplate"]["name"] = "Root protocols";
  Json::Value protocols;
  protocols["name"] = "Root protocol set";
  protocols["mode"] = 0;
  root["protocolSets"].append(protocols);
  Json::Value main = Role("Super Administrator");
  for (int r = 0; r < 50 / scale; ++r) main["subRoles"].append(Role("Sub " + std::to_string(r)));
  root["subRoles"].append(main);
  doc["webFiltering"]["rootRole"] = root;
  return doc;
}

// The broker as a child process, seeded with `doc` through the remote
// client; its trust file is named by "kestrion.ini" in the working
// directory.
class ChildBroker {
 public:
  explicit ChildBroker(const Json::Value& doc)
      : m_process(ARBITER_PROGRAM, ARBITER_CATALOG, 0, "adapter = DbSqlite\nserver = policy.db",
                  std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"}) {
    {
      kstr::PolicyBroker::PolicyDB::SqlDatastore store(
          std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(m_process.Directory() + "/policy.db"));
      store.SetHashIterations(10);
      store.AddUser(kUser, kstr::MakePassword(kPassword));
    }
    const std::string trust = m_process.Directory() + "/trust.pem";
    if (!m_process.Start() || !m_process.ExportTrustFile(trust)) {
      std::fprintf(stderr, "dbsaver_remote_bench: the broker did not start:\n%s\n", m_process.Log().c_str());
      std::exit(1);
    }
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nBrokerTrustFile=" + trust + "\n");
    IWorkspacePtr ws = kstr::PolicyBroker::Library::CreateWorkspace(
        "127.0.0.1", m_process.Port(), kstr::PolicyBroker::Identity(kUser), kstr::MakePassword(kPassword),
        kstr::LangID());
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    kxpeers::PolicySeeder::Seed(*view, doc);
  }
  std::uint16_t Port() const { return m_process.Port(); }

 private:
  kxtest::ArbiterProcess m_process;
};

// The model in a broker, and the broker agent connected to it.
class SaverSetup {
 public:
  SaverSetup(bool remote, int scale) {
    kxtest::ResetPlatform();
    const kstr::PolicyBroker::ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    kstr::PolicyBroker::Library::Init(models, models + 3, true);
    const Json::Value doc = Model(scale);
    if (remote) {
      m_child = std::make_unique<ChildBroker>(doc);
      m_agent = std::make_unique<kxtest::ConnectedBroker>("127.0.0.1", m_child->Port(), kUser, kPassword);
    } else {
      m_fixture = std::make_unique<kxtest::BrokerFixture>();
      {
        IViewPtr view = m_fixture->NewWorkspace()->CreateView(IWorkspace::LatestView);
        kxpeers::PolicySeeder::Seed(*view, doc);
      }
      m_agent = std::make_unique<kxtest::ConnectedBroker>(*m_fixture);
    }
  }
  ~SaverSetup() {
    m_agent.reset();
    m_child.reset();
    m_fixture.reset();
    KxQRMSvrIniParameters::restoreDefaults();
  }

 private:
  kxsaverbench::QuietAlerting m_alerting;
  kxtest::FakeService<KxAlertingServiceBase> m_alertingService{&m_alerting};
  std::unique_ptr<kxtest::BrokerFixture> m_fixture;
  std::unique_ptr<ChildBroker> m_child;
  std::unique_ptr<kxtest::ConnectedBroker> m_agent;
};

void BM_FullSave(benchmark::State& state) {
  const bool remote = state.range(0) != 0;
  const int scale = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<SaverSetup>(remote, scale);
    KxDBSaver saver;
    kxsaverbench::FillSaver(saver, scale);
    state.ResumeTiming();
    saver.Save(2);
    state.PauseTiming();
    setup.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullSave)
    ->ArgNames({"remote", "scale"})
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SecondSave(benchmark::State& state) {
  const bool remote = state.range(0) != 0;
  const int scale = static_cast<int>(state.range(1));
  SaverSetup setup(remote, scale);
  {
    KxDBSaver first;
    kxsaverbench::FillSaver(first, scale);
    first.Save(2);
  }
  KxQRMSvrIniParameters::setUseGlobalVersion(false);
  for (auto _ : state) {
    KxDBSaver saver;
    kxsaverbench::FillSaver(saver, scale);
    saver.Save(2);
  }
}
BENCHMARK(BM_SecondSave)
    ->ArgNames({"remote", "scale"})
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kxtest::TempCwd cwd;  // "kestrion.ini" and the brokers' trust files
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
