// Lookups while the category agent swaps in a new master database: the
// longest single lookup against the whole load's time shows that lookups
// wait only for the file moves under the write lock, not for the load.
//
//   KX_BENCH_SWAP_SITES=<sites in the generated database> (default 5000;
//   1000000 for the figure of record) KX_BENCH_DIR=<working directory>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KxCategoryAgent.h"
#include "KxCategoryServiceFakes.h"
#include "KxDbTransfer.h"
#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"
#include "KxPolicyAgent.h"
#include "KxUrl.h"
#include "LogConfig.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Environment {
  kxcattest::LoadServices services;
  KxCategoryAgent categoryAgent;
  KxPolicyAgent policyAgent;
  std::uint32_t sites = 5000;

  Environment() {
    // No manager holds the categories: keep the lookups' warnings out.
    kstr::diag::LogConfig::Instance().SetLevel("", 50000);
    categoryAgent.setYourself();
    policyAgent.setYourself();
    if (const char* n = std::getenv("KX_BENCH_SWAP_SITES")) sites = static_cast<std::uint32_t>(std::atol(n));
    const char* dir = std::getenv("KX_BENCH_DIR");
    std::string work = dir ? dir : "";
    if (work.empty()) {
      char templ[] = "/tmp/kxswapbenchXXXXXX";
      work = mkdtemp(templ);
    }
    work += "/swap";
    std::filesystem::create_directories(work);
    if (chdir(work.c_str()) != 0) std::abort();
    kxdbgen::KxMasterDbBuilder builder;
    kxdbgen::DbInfo info;
    info.version = 1;
    builder.SetInfo(info);
    kxdbgen::AddSyntheticSites(builder, sites, 1);
    builder.Write("source.db", true);
    std::filesystem::copy_file("source.db", KxDbTransfer::s_databaseFilename,
                               std::filesystem::copy_options::overwrite_existing);
    if (categoryAgent.loadDatabase(KxDbTransfer::s_databaseFilename, KxDbTransfer::s_databaseFilename) !=
        KxDbTransfer::SUCCEEDED) {
      std::abort();
    }
  }
};

Environment& Env() {
  static Environment env;
  return env;
}

// One iteration is one swap of a fresh download while 4 threads look up.
void BM_LookupDuringSwap(benchmark::State& state) {
  Environment& env = Env();
  double longestLookupUs = 0, loadMs = 0;
  std::uint64_t lookups = 0;
  for (auto _ : state) {
    std::filesystem::copy_file("source.db", KxDbTransfer::s_localFilename,
                               std::filesystem::copy_options::overwrite_existing);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::vector<double> longest(4, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        std::uint32_t i = t;
        while (!stop.load(std::memory_order_relaxed)) {
          KxUrl url("http://www.site" + std::to_string(i++ % env.sites) + ".example/");
          KxCategoryAgent::Categories_t cats;
          const auto start = Clock::now();
          env.categoryAgent.lookupCategoriesOnly(url, cats, nullptr);
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          longest[t] = std::max(longest[t], us);
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    const auto start = Clock::now();
    const KxDbTransfer::eTransferResult result =
        env.categoryAgent.loadDatabase(KxDbTransfer::s_localFilename, KxDbTransfer::s_databaseFilename);
    loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    stop = true;
    for (std::thread& r : readers) r.join();
    if (result != KxDbTransfer::SUCCEEDED) {
      state.SkipWithError("swap failed");
      break;
    }
    longestLookupUs = std::max(longestLookupUs, *std::max_element(longest.begin(), longest.end()));
    lookups += done;
  }
  state.counters["sites"] = env.sites;
  state.counters["load_ms"] = loadMs;
  state.counters["longest_lookup_us"] = longestLookupUs;
  state.counters["lookups_during_swaps"] = static_cast<double>(lookups);
}
BENCHMARK(BM_LookupDuringSwap)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
