// Master database benchmarks: index build (BM_CreateIndexes) and URL lookup
// (BM_Find) on a synthetic database.
//
//   KX_BENCH_DB=<file made by masterdbgen --synthetic N>  (else 20000 sites
//   are generated) KX_BENCH_DIR=<working directory for the index files>
//   (else a fresh one under /tmp)
//
// A counting operator new shows what a warm lookup allocates per call
// ("allocs_per_lookup").
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "KxBenchUrls.h"
#include "KxCategoryAgent.h"
#include "KxDBSaver.h"
#include "KxDatabaseFactory.h"
#include "KxDatabase_70.h"
#include "KxFileSystem.h"
#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "LogConfig.h"

namespace {

// Process-wide state behind the benchmarks: the two agents, the working directory and the database
// file. It is built once, through Env().
struct Environment {
  std::string dbFile;
  std::uint32_t sites = 0;
  KxCategoryAgent categoryAgent;
  KxPolicyAgent policyAgent;

  Environment() {
    categoryAgent.setYourself();
    policyAgent.setYourself();
    const char* dir = std::getenv("KX_BENCH_DIR");
    std::string work = dir ? dir : "";
    if (work.empty()) {
      // mkdtemp writes the final name into its argument, so the template has to be a writable
      // array and not a string literal.
      char templ[] = "/tmp/kxdbbenchXXXXXX";
      work = mkdtemp(templ);
    }
    const char* db = std::getenv("KX_BENCH_DB");
    // The file is opened after the chdir below, so a relative KX_BENCH_DB is resolved against the
    // working directory.
    dbFile = db ? db : work + "/synthetic.db";
    // The index files are addressed by bare names, so the current directory decides where
    // RemoveIndexFiles looks for them.
    if (chdir(work.c_str()) != 0) std::abort();
    if (!db) {
      kxdbgen::KxMasterDbBuilder builder;
      kxdbgen::DbInfo info;
      info.version = 1;
      builder.SetInfo(info);
      kxdbgen::AddSyntheticSites(builder, 20000, 1);
      builder.Write(dbFile, false);
    }
  }
};

Environment& Env() {
  static Environment env;
  return env;
}

void RemoveIndexFiles() {
  for (const char* f : {"IP0.idx", "IPRange0.idx", "Site0.idx", "Hostname0.idx", "IPv60.idx"}) {
    KxFileSystem::RemoveIfExists(KxPath(f));
  }
}

// Loads the database named by Env() and hands ownership to the caller. Exactly one result code
// counts as loaded; with any other the caller gets null and has to check for it.
std::unique_ptr<KxDatabase> LoadOnce(bool encrypted) {
  KxDBSaver saver;
  KxDatabase* raw = nullptr;
  if (KxDatabaseFactory::Load(Env().dbFile, saver, &raw, encrypted, false, nullptr, 0, false) != 0x11460005u) {
    return nullptr;
  }
  return std::unique_ptr<KxDatabase>(raw);
}

// Arg 0: run memory per index build in MiB (0: the defaults).
void BM_CreateIndexes(benchmark::State& state) {
  // Called for its side effect: the first call changes directory and may generate the database,
  // which must not fall into the timed loop.
  Env();
  if (state.range(0) > 0) {
    // The shift turns MiB into bytes, 1 << 20 = 1048576; an int has room for up to 2047 MiB.
    const int bytes = static_cast<int>(state.range(0)) << 20;
    KxQRMSvrIniParameters::setDBLoadMaxMemUsage(bytes, bytes, bytes);
  } else {
    KxQRMSvrIniParameters::restoreDefaults();
  }
  std::uint32_t sites = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Index files left by an earlier build are removed off the clock, so the timed load starts
    // without them.
    RemoveIndexFiles();
    state.ResumeTiming();
    std::unique_ptr<KxDatabase> db = LoadOnce(false);
    if (!db) {
      state.SkipWithError("load failed");
      break;
    }
    db->RenameIndexFiles();
    // The cast is unchecked and relies on the factory having made a KxDatabase_70.
    sites = static_cast<KxDatabase_70*>(db.get())->GetSiteCount();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  KxQRMSvrIniParameters::restoreDefaults();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["sites_per_s"] = benchmark::Counter(static_cast<double>(sites) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  // On Linux ru_maxrss is in KiB and is the peak of the whole process, so the run with Arg 1 can't
  // report less than the run with Arg 0 before it.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CreateIndexes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

using Kind = kxbench::UrlKind;

std::vector<KxUrl> MakeUrls(Kind kind, std::uint32_t sites) {
  std::vector<KxUrl> urls;
  for (const std::string& text : kxbench::BenchUrlTexts(kind, sites)) urls.emplace_back(text);
  return urls;
}

// The database shared by the BM_Find threads; call_once makes late threads wait for the one load.
// A failed load leaves null and is not tried again, so each later run is skipped as well.
KxDatabase* Database() {
  static std::once_flag once;
  static std::unique_ptr<KxDatabase> db;
  std::call_once(once, [] {
    kstr::diag::LogConfig::Instance().SetLevel("", 30000);
    db = LoadOnce(false);
    if (db) db->RenameIndexFiles();
  });
  return db.get();
}

void BM_Find(benchmark::State& state) {
  KxDatabase* db = Database();
  if (!db) {
    state.SkipWithError("load failed");
    return;
  }
  const Kind kind = static_cast<Kind>(state.range(0));
  static std::mutex urlLock;
  // One set per kind, indexed by the benchmark argument, so the size must cover DenseRange(0, 3).
  // The first thread to arrive fills a set under the lock; afterwards it is read without the lock,
  // as a filled set doesn't change.
  static std::vector<KxUrl> urlSets[4];
  {
    std::lock_guard<std::mutex> g(urlLock);
    if (urlSets[kind].empty()) {
      const std::uint32_t sites = static_cast<KxDatabase_70*>(db)->GetSiteCount();
      urlSets[kind] = MakeUrls(kind, sites ? sites : 20000);
    }
  }
  const std::vector<KxUrl>& urls = urlSets[kind];
  KxCategoryListType cats;
  cats.reserve(64);
  KxAttributeListType attrs;
  std::uint64_t hits = 0;
  // Threads start 997 URLs apart, thread 3 at 2991, so that they don't walk the same URLs in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (const KxUrl& u : urls) {  // warm the caches and this thread's lists
    cats.clear();
    db->Find(u, cats, attrs);
  }
  // Read after the warm-up pass, so that first-use allocations stay out of allocs_per_lookup.
  const std::uint64_t before = kxbench::Allocations();
  for (auto _ : state) {
    cats.clear();
    // The mask wraps the index, 4096 & 4095 = 0, and needs each set to hold at least 4096 URLs.
    db->Find(urls[i++ & 4095], cats, attrs);
    hits += !cats.empty();
  }
  const std::uint64_t allocations = kxbench::Allocations() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  // Counters are summed over the threads and kAvgThreads divides by their number: four threads at
  // 0.5 sum to 2.0 and report 0.5.
  state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kAvgThreads);
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Find)->ArgName("kind")->DenseRange(0, 3)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
