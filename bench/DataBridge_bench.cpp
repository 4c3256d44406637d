// The data bridge's queries over a seeded in-process broker: the category
// listing (with its copies of sub-categories) and the gathering
// of a custom database's URLs and address ranges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrokerAgent.h"
#include "BrokerFixture.h"
#include "DataBridge.h"
#include "DeleteUrlsImpl.h"
#include "IView.h"
#include "FakeService.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "ResetPlatform.h"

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

}  // namespace

BENCHMARK_MAIN();
