// Lookups while the category agent swaps in a new master database: the
// longest single lookup during a swap, against the whole load's time and
// the longest lookup without a swap, shows that lookups wait only for the
// file moves under the write lock, not for the load.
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
#include "KxDBSaver.h"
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
    KxUrl::enableDnsLookup(false);  // no resolver waits in the figures
    categoryAgent.setYourself();
    policyAgent.setYourself();
    KxDBSaver::SetRecordOnly(true);  // no broker here: the figures are the swap's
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

// One iteration: 4 threads look up for as long as the previous load took
// without a swap (the machine's own noise), then during one swap of a fresh
// download.
void BM_LookupDuringSwap(benchmark::State& state) {
  Environment& env = Env();
  double longestIdleUs = 0, longestSwapUs = 0, loadMs = 0;
  std::uint64_t lookups = 0;
  for (auto _ : state) {
    std::filesystem::copy_file("source.db", KxDbTransfer::s_localFilename,
                               std::filesystem::copy_options::overwrite_existing);
    std::atomic<int> phase{0};  // 0 idle, 1 swapping, 2 stop
    std::atomic<std::uint64_t> done{0};
    std::vector<double> longest(8, 0);  // per thread: idle, swap
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        std::uint32_t i = t;
        for (int p; (p = phase.load(std::memory_order_relaxed)) != 2;) {
          KxUrl url("http://www.site" + std::to_string(i++ % env.sites) + ".example/");
          KxCategoryAgent::Categories_t cats;
          const auto start = Clock::now();
          env.categoryAgent.lookupCategoriesOnly(url, cats, nullptr);
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          longest[2 * t + p] = std::max(longest[2 * t + p], us);
          if (p == 1) done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::max(loadMs, 100.0)));
    phase = 1;
    const auto start = Clock::now();
    const KxDbTransfer::eTransferResult result =
        env.categoryAgent.loadDatabase(KxDbTransfer::s_localFilename, KxDbTransfer::s_databaseFilename);
    loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    phase = 2;
    for (std::thread& r : readers) r.join();
    if (result != KxDbTransfer::SUCCEEDED) {
      state.SkipWithError("swap failed");
      break;
    }
    for (int t = 0; t < 4; ++t) {
      longestIdleUs = std::max(longestIdleUs, longest[2 * t]);
      longestSwapUs = std::max(longestSwapUs, longest[2 * t + 1]);
    }
    lookups += done;
  }
  state.counters["sites"] = env.sites;
  state.counters["load_ms"] = loadMs;
  state.counters["longest_lookup_idle_us"] = longestIdleUs;
  state.counters["longest_lookup_swap_us"] = longestSwapUs;
  state.counters["lookups_during_swaps"] = static_cast<double>(lookups);
}
BENCHMARK(BM_LookupDuringSwap)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
