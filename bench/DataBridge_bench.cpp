// The data bridge's queries over a seeded in-process broker: the category
// listing (with its copies of sub-categories) and the gathering
// of a custom database's URLs and address ranges; and one commit of many new
// categories into the broker as a child process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ArbiterProcess.h"
#include "BrokerAgent.h"
#include "BrokerFixture.h"
#include "CategoryCommandBase.h"
#include "DataBridge.h"
#include "DeleteUrlsImpl.h"
#include "IView.h"
#include "FakeService.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "Library.h"
#include "PolicySeeder.h"
#include "ResetPlatform.h"
#include "SqlDatastore.h"
#include "TempCwd.h"

namespace {

struct Model {
  explicit Model(const std::function<void(kxtest::BrokerFixture&)>& seed) {
    kxtest::ResetPlatform();
    seed(fx);
    fx.CommitSeed();
    bridge = std::make_unique<DataBridge>(false, false, 10);
    bridge->Init();
  }
  kxtest::BrokerFixture fx;
  kxtest::FakeArbiterConfig config{fx};
  kxtest::FakeService<KxArbiterConfigBase> service{&config};
  std::unique_ptr<DataBridge> bridge;
};

// `n` API categories, each tenth a child of the one before it.
void BM_GetAllCategories(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Model model([n](kxtest::BrokerFixture& fx) {
    kxtest::RoleBuilder root = fx.Root();
    for (int i = 0; i < n; ++i) {
      const int number = 1899 + i;
      if (i % 10 == 9) {
        root.ChildCategory(number, "c" + std::to_string(i), number - 1);
      } else {
        root.Category(number, "c" + std::to_string(i));
      }
      root.AddedByApi(number);
    }
  });
  for (auto _ : state) {
    ApiDefinitions::Categories_t all;
    benchmark::DoNotOptimize(model.bridge->GetAllCategories(all));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GetAllCategories)->ArgName("categories")->Arg(10)->Arg(1000)->Arg(5000)->Arg(20000)
    ->Unit(benchmark::kMillisecond);

// `urls` stored URL texts (`urls / 2` distinct ones, each under two of ten API
// categories) and `urls / 10` distinct ranges.
void BM_GetCustomDatabaseData(benchmark::State& state) {
  const int urls = static_cast<int>(state.range(0));
  Model model([urls](kxtest::BrokerFixture& fx) {
    kxtest::RoleBuilder root = fx.Root();
    for (int c = 0; c < 10; ++c) root.Category(1899 + c, "c" + std::to_string(c)).AddedByApi(1899 + c);
    // Objects of at most 100 texts, kept so that figures stay comparable
    // with earlier runs.
    const auto add = [&root](int number, const std::vector<std::string>& texts, bool ips) {
      for (std::size_t at = 0; at < texts.size(); at += 100) {
        std::vector<std::string> chunk(texts.begin() + at, texts.begin() + std::min(texts.size(), at + 100));
        ips ? root.CustomIps(number, chunk) : root.CustomUrls(number, chunk);
      }
    };
    for (int c = 0; c < 10; ++c) {
      std::vector<std::string> texts, ranges;
      for (int i = c; i < urls; i += 10) texts.push_back("host" + std::to_string(i / 2) + ".example");
      for (int i = c; i < urls / 10; i += 10) {
        ranges.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256) + "-10.200.0." + std::to_string(i % 256));
      }
      add(1899 + c, texts, false);
      add(1899 + c, ranges, true);
    }
  });
  for (auto _ : state) {
    auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
    model.bridge->GetCustomDatabaseData(data);
    benchmark::DoNotOptimize(data->m_urls.size());
  }
  state.SetItemsProcessed(state.iterations() * urls);
}
BENCHMARK(BM_GetCustomDatabaseData)->ArgName("urls")->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

// One API category whose URL object holds `stored` texts; each call deletes
// `requested` of them (evenly spread) and re-creates the object with the
// rest. The view is reverted between calls, outside the timing.
void BM_DeleteUrls(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  const int requested = static_cast<int>(state.range(1));
  Model model([stored](kxtest::BrokerFixture& fx) {
    std::vector<std::string> texts;
    for (int i = 0; i < stored; ++i) texts.push_back("http://host" + std::to_string(i) + ".example");
    fx.Root().Category(1899, "api").AddedByApi(1899).CustomUrls(1899, texts);
  });
  auto agent = std::make_shared<BrokerAgent>(true, false);
  agent->Init();
  ApiDefinitions::Urls_t urls;
  for (int i = 0; i < requested; ++i)
    urls.push_back("http://host" + std::to_string(i * (stored / requested)) + ".example");
  const DeleteUrlsCommand command("api", urls);
  for (auto _ : state) {
    DeleteUrlsImpl impl(command, agent);
    impl.Execute();
    state.PauseTiming();
    agent->GetView()->Revert(0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * stored);
}
BENCHMARK(BM_DeleteUrls)->ArgNames({"stored", "requested"})->Args({100, 10})->Args({10000, 1000})
    ->Args({100000, 1000})->Unit(benchmark::kMillisecond);

// The broker as scripts/run starts it: a child process in console mode over
// libDbSqlite.so on a file seeded with scripts/run's demo model; the data
// bridge in this process reaches it over loopback TLS.
class ChildBrokerBridge {
 public:
  ChildBrokerBridge()
      : m_process(ARBITER_PROGRAM, ARBITER_CATALOG, 0, "adapter = DbSqlite\nserver = policy.db",
                  std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"}) {
    kxtest::ResetPlatform();
    std::ifstream in(POLICY_SEED);
    std::stringstream text;
    text << in.rdbuf();
    const Json::Value doc = kxpeers::PolicySeeder::Parse(text.str());
    m_user = kxpeers::PolicySeeder::LogonUser(doc);
    m_password = kxpeers::PolicySeeder::LogonPassword(doc);
    {
      const kstr::PolicyBroker::ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
      kstr::PolicyBroker::Library::Init(models, models + 3, true);
      std::shared_ptr<kstr::PolicyBroker::PolicyDB::SqlDatastore> store =
          kstr::PolicyBroker::PolicyDB::SqlDatastore::OpenSqlite(m_process.Directory() + "/policy.db");
      kxpeers::PolicySeeder::AddUsers(*store, doc);
      kstr::PolicyBroker::Library::RegisterDatastore("seed", 0, store);
      {
        kstr::PolicyBroker::IWorkspacePtr ws = kstr::PolicyBroker::Library::CreateWorkspace(
            "seed", 0, kstr::PolicyBroker::Identity(m_user), kstr::MakePassword(m_password), kstr::LangID());
        kstr::PolicyBroker::IViewPtr view = ws->CreateView(kstr::PolicyBroker::IWorkspace::LatestView);
        kxpeers::PolicySeeder::Seed(*view, doc);
      }
      kstr::PolicyBroker::Library::UnregisterDatastore("seed", 0);
    }
    const std::string trust = m_process.Directory() + "/trust.pem";
    if (!m_process.Start() || !m_process.ExportTrustFile(trust)) {
      std::fprintf(stderr, "databridge_bench: the broker did not start:\n%s\n", m_process.Log().c_str());
      return;
    }
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nBrokerTrustFile=" + trust + "\n");
    m_config = std::make_unique<kxtest::FakeArbiterConfig>("127.0.0.1", m_process.Port(), m_user, m_password);
    m_service = std::make_unique<kxtest::FakeService<KxArbiterConfigBase>>(m_config.get());
    m_bridge = std::make_unique<DataBridge>(false, false, 10);
    m_bridge->Init();
  }
  ~ChildBrokerBridge() {
    if (m_bridge) m_bridge->Shutdown();
    m_bridge.reset();
    m_service.reset();
  }

  // False when the broker did not start.
  bool Ready() const { return m_bridge != nullptr; }
  // Adds `count` new top-level categories in one commit; the number of
  // commands that failed.
  int AddCategories(int count, int& serial) {
    CommandBase::Commands_t commands;
    for (int i = 0; i < count; ++i) {
      commands.push_back(std::make_shared<AddCategoryCommand>("Bench " + std::to_string(++serial), "", 0));
    }
    m_bridge->CommitTransaction("bench", commands);
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [](const auto& c) {
      return c->GetErrorCode() != CommandBase::OK;
    }));
  }

 private:
  kxtest::TempCwd m_cwd;  // "kestrion.ini" names the broker's trust file
  kxtest::ArbiterProcess m_process;
  std::string m_user;
  std::string m_password;
  std::unique_ptr<kxtest::FakeArbiterConfig> m_config;
  std::unique_ptr<kxtest::FakeService<KxArbiterConfigBase>> m_service;
  std::unique_ptr<DataBridge> m_bridge;
};

// One commit of `categories` new API categories through the data bridge,
// timed until the broker has checked it in (the commit call returns); a
// fresh broker per run, holding `held` API categories of an earlier commit.
void BM_CommitNewCategories(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int held = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto broker = std::make_unique<ChildBrokerBridge>();
    int serial = 0;
    if (!broker->Ready() || (held > 0 && broker->AddCategories(held, serial) != 0)) {
      state.SkipWithError("the broker did not start, or the earlier commit failed");
      break;
    }
    state.ResumeTiming();
    const int failed = broker->AddCategories(count, serial);
    state.PauseTiming();
    broker.reset();
    state.ResumeTiming();
    if (failed != 0) {
      state.SkipWithError("a category was not added");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CommitNewCategories)
    ->ArgNames({"categories", "held"})
    ->Args({10, 0})
    ->Args({500, 0})
    ->Args({2000, 0})
    ->Args({2000, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
