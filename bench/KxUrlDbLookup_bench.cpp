// liburldb lookups as an outside consumer makes them (liburldb.so and
// liburldb.h only): the load of a master database with its index build, and
// KxDatabaseLookup6WithOptions at one handle per thread, with and without an
// installed update and custom database.
//
//   KX_BENCH_DB=<file made by masterdbgen --json bench/urldb_lookup.json
//   --synthetic N> (else 20,000 synthetic sites with that description's
//   category list are generated), KX_BENCH_SITES=N (the number of synthetic
//   sites in that file, for the URL texts; else 20,000), KX_BENCH_DIR=<working
//   directory> (else a fresh one under /tmp). The file is read in place; its
//   index files go beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CustomDBBuilder.h"
#include "KxBenchUrls.h"
#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"
#include "liburldb.h"

namespace {

// A URL record over texts it owns.
struct Url {
  explicit Url(const std::string& full) : m_full(full) {
    const std::string rest = full.substr(full.find("://") + 3);
    const size_t slash = rest.find('/');
    m_host = rest.substr(0, slash);
    m_path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
  KxUrl6_ Record() {
    KxUrl6_ u{};
    u.ipAddress.ipSize = 1;
    u.protocol = 2;
    u.pHostname = m_host.data();
    u.hostnameLen = static_cast<uint32_t>(m_host.size());
    u.pFilename = m_path.data();
    u.filenameLen = static_cast<uint32_t>(m_path.size());
    u.pFullUrl = m_full.data();
    u.fullurlLen = static_cast<uint32_t>(m_full.size());
    return u;
  }
  std::string m_full, m_host, m_path;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct KxDatabase_* g_db = nullptr;
uint32_t g_sites = 20000;

struct Environment {
  std::string work, dbFile;
  Environment() {
    const char* dir = std::getenv("KX_BENCH_DIR");
    work = dir ? dir : "";
    if (work.empty()) {
      char templ[] = "/tmp/kxurldbbenchXXXXXX";
      work = mkdtemp(templ);
    }
    const char* db = std::getenv("KX_BENCH_DB");
    if (chdir(work.c_str()) != 0) std::abort();
    dbFile = db ? db : work + "/urldb_synthetic.db";
    if (const char* n = std::getenv("KX_BENCH_SITES")) g_sites = static_cast<uint32_t>(std::strtoul(n, nullptr, 10));
    if (!db) {
      kxdbgen::KxMasterDbBuilder builder;
      kxdbgen::LoadDescription(Slurp(URLDB_BENCH_DESCRIPTION), builder);
      kxdbgen::AddSyntheticSites(builder, 20000, 1);
      builder.Write(dbFile, false);
    }
    // The update: 10,000 sites of its own; the custom database: 10,000 URLs
    // of the main file's hosts.
    kxdbgen::KxMasterDbBuilder update;
    kxdbgen::DbInfo info;
    info.version = 7101;
    update.SetInfo(info);
    kxdbgen::AddSyntheticSites(update, 10000, 2);
    update.Write(work + "/bench.rtu", false);
    CustomDBBuilder custom(work + "/bench.cdb", false, "", "");
    custom.AddCategory(1900, "en-US", "Bench", "", 0);
    for (int i = 0; i < 10000; ++i) custom.AddURL("http://www.site" + std::to_string(i * 7) + ".example/x", {1900});
    if (custom.BuildDatabase() != 0) std::abort();
    KxCategorizationEngineInitParams_ p{};
    p.m_traceLevel = KxTraceLevelOff;
    if (KxCategorizationEngineInit(&p) != 0) std::abort();
  }
};

Environment& Env() {
  static Environment env;
  return env;
}

void RemoveIndexFiles() {
  const std::string dir = Env().dbFile.substr(0, Env().dbFile.find_last_of('/') + 1);
  for (const char* f : {"kestrion.db.info"}) std::remove((dir + f).c_str());
}

// One load with its index build: the index files and the info file go first.
void BM_Load(benchmark::State& state) {
  Env();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveIndexFiles();
    if (g_db != nullptr) {
      KxCategorizationEngineSetCurrentDatabase(nullptr);
      KxDatabaseDestroy(g_db);
      g_db = nullptr;
    }
    state.ResumeTiming();
    g_db = KxDatabaseInit(Env().dbFile.c_str(), nullptr);
    if (g_db == nullptr || KxDatabaseLoadAndSwitchDatabase(nullptr, g_db) != 0) {
      state.SkipWithError("load failed");
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct KxDatabase_* Database() {
  static std::once_flag once;
  std::call_once(once, [] {
    Env();
    if (g_db == nullptr) {
      g_db = KxDatabaseInit(Env().dbFile.c_str(), nullptr);
      if (g_db != nullptr && KxDatabaseLoadAndSwitchDatabase(nullptr, g_db) != 0) g_db = nullptr;
    }
  });
  return g_db;
}

// Arg 0: URL kind; arg 1: 1 with the update and custom database installed.
void BM_Lookup(benchmark::State& state) {
  struct KxDatabase_* db = Database();
  if (db == nullptr) {
    state.SkipWithError("load failed");
    return;
  }
  static std::mutex lock;
  static std::vector<Url> urls[4];
  static bool installed = false;
  const auto kind = static_cast<kxbench::UrlKind>(state.range(0));
  {
    std::lock_guard<std::mutex> g(lock);
    if (urls[kind].empty())
      for (const std::string& t : kxbench::BenchUrlTexts(kind, g_sites)) urls[kind].emplace_back(t);
    // The runs without them come first (registration order).
    if (state.range(1) != 0 && !installed) {
      if (KxDatabaseUseRTU(db, (Env().work + "/bench.rtu").c_str()) != 0 ||
          KxDatabaseUseCustomDb(db, (Env().work + "/bench.cdb").c_str()) != 0)
        state.SkipWithError("install failed");
      installed = true;
    }
  }
  struct KxDatabaseHandle_* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(lock);
    handle = KxDatabaseHandleInit(db);
  }
  std::vector<KxUrl6_> records;
  for (Url& u : urls[kind]) records.push_back(u.Record());
  const uint32_t options = KX_LKUP_CTRL_ENABLE_PERMITTED_SITES | KX_LKUP_CTRL_ENABLE_AUTO_REGEX |
                           KX_LKUP_CTRL_ENABLE_RTU | KX_LKUP_CTRL_ENABLE_MTU;
  KxCategoryEx_t cats[16];
  KxSafeSearchItem_t ss[4];
  uint32_t status = 0;
  int32_t n = 0, nss = 0, begin = 0, length = 0;
  uint64_t uncategorised = 0, failed = 0;
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (KxUrl6_& u : records)  // warm the page caches and this handle
    KxDatabaseLookup6WithOptions(handle, &u, options, &status, cats, 16, &n, ss, 4, &nss, &length, &begin);
  for (auto _ : state) {
    KxUrl6_* u = &records[i++ & 4095];
    if (KxDatabaseLookup6WithOptions(handle, u, options, &status, cats, 16, &n, ss, 4, &nss, &length, &begin) != 0)
      ++failed;
    uncategorised += n == 1 && cats[0].category == KX_UNCATEGORIZED_CATEGORY_NUMBER;
  }
  {
    std::lock_guard<std::mutex> g(lock);
    KxDatabaseHandleDestroy(handle);
  }
  if (failed != 0) state.SkipWithError("lookup failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["hit_ratio"] =
      benchmark::Counter(1.0 - static_cast<double>(uncategorised) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Lookup)
    ->ArgNames({"kind", "extras"})
    ->ArgsProduct({{0, 1, 2, 3}, {0}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Lookup)
    ->ArgNames({"kind", "extras"})
    ->ArgsProduct({{0, 1, 2, 3}, {1}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
