// The engine manager's build of a custom category database: `urls` URLs and
// `ranges` address ranges (one in ten IPv6) fed to the builder, the file
// written, loaded by the simulated engine over the line protocol and
// archived as healthy. Reports the file's size and the process's peak
// resident memory (builder and simulator together).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ApiIniParameters.h"
#include "CatEngineMgr.h"
#include "CatEngineSim.h"
#include "KxFileSystem.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

std::unique_ptr<ApiDefinitions::BuildCategoryData_t> Data(int urls, int ranges) {
  auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
  for (int c = 0; c < 10; ++c) {
    ApiDefinitions::Category category;
    category.m_id = static_cast<ApiDefinitions::CATEGORY_ID>(1900 + c);
    category.m_name = "Category " + std::to_string(c);
    category.m_description = "benchmark category";
    data->m_categories.push_back(category);
  }
  for (int i = 0; i < urls; ++i) {
    const ApiDefinitions::CATEGORY_ID id = static_cast<ApiDefinitions::CATEGORY_ID>(1900 + i % 10);
    std::string url = "http://Host" + std::to_string(i / 2) + ".Example.com/";
    if (i % 2) url += "path/" + std::to_string(i);
    data->m_urls.push_back({url, {id}});
  }
  for (int i = 0; i < ranges; ++i) {
    const ApiDefinitions::CATEGORY_ID id = static_cast<ApiDefinitions::CATEGORY_ID>(1900 + i % 10);
    if (i % 10 == 9) {
      const std::string prefix = "2001:db8:" + std::to_string(i) + "::";
      data->m_ips.push_back({{prefix, prefix + "ff"}, {id}});
    } else {
      const std::string net = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".";
      data->m_ips.push_back({{net + "0", net + "15"}, {id}});
    }
  }
  return data;
}

void BM_BuildCustomDatabase(benchmark::State& state) {
  const int urls = static_cast<int>(state.range(0));
  const int ranges = static_cast<int>(state.range(1));
  kxtest::TempCwd cwd;
  kxpeers::CatEngineSim engine(kxpeers::CatEngineTable(), 0, "127.0.0.2");
  kxtest::WriteFile("ApiParameters.ini",
                    "[Api]\nCatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(engine.port()) +
                        "\nCDatabasePath=" + cwd.path() + "/db\nMasterDbPath=" + cwd.path() +
                        "/master.db\nKeepLastNCustomDbs=2\n");
  kxtest::WriteFile("master.db", "");  // the simulator only checks that it can be read
  ApiIniParameters settings("ApiParameters.ini");
  settings.ReadIniFile();
  kxtest::ScopedSingleton<ApiIniParameters> slot(&settings);
  CatEngineMgr mgr(cwd.path() + "/db");
  mgr.Init();
  std::string name;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = Data(urls, ranges);
    state.ResumeTiming();
    name = mgr.BuildCustomDatabase(std::move(data), true);
  }
  state.SetItemsProcessed(state.iterations() * (urls + ranges));
  state.counters["file_MiB"] =
      static_cast<double>(KxFileSystem::GetFileSize(cwd.path() + "/db/" + name)) / (1024.0 * 1024.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BuildCustomDatabase)
    ->ArgNames({"urls", "ranges"})
    ->Args({1000, 100})
    ->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
