// liburldb's version-7 index files and chunked download files:
//  - BM_IndexBuild: building the host, IP and site indexes of a database
//    (arg: the index-memory budget in MiB, 0 for the engine's default of
//    300); counters: peak RSS of the process so far (the spilling run is
//    registered first so its figure stands alone) and the index run time;
//  - BM_HostFind, BM_IPFind, BM_SiteFind: one lookup, at 1 and 8 threads,
//    each thread with its own page-cache control block;
//  - BM_DesRead, BM_GzipRead: reading 8 MiB of DES-chunked and zlib-chunked
//    data (bytes per second).
//
//   KX_BENCH_DB=<file made by masterdbgen --synthetic N> (else 20000
//   synthetic sites are written to a fresh directory under /tmp; the index
//   files go beside the database).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "KxDatabaseData.h"
#include "KxDesFile.h"
#include "KxFileHandle.h"
#include "KxGzipFile.h"
#include "KxHostIndexV7.h"
#include "KxIPIndexV7.h"
#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"
#include "KxSiteIndexV7.h"
#include "KxTestHooks.h"

namespace {

// Times index builds, lookups and chunked reads around one process-wide Environment, which creates
// the working directory, the database and the engine on first use. The build benchmark replaces
// the open indexes on each iteration, while the lookup benchmarks share whichever set is open.
// Lookup keys are drawn before timing from values expected to exist, so a miss is reported as an
// error. The chunked reads need only the directory, where their input files are made once and then
// reused.
constexpr uint32_t kSyntheticSites = 20000;

// Owns the directory, the engine and the open database. Teardown runs in the reverse order of
// setup: index data first, then the engine, then the directory with all that was generated in it.
struct Environment {
  std::string dir, db;
  uint32_t sites = kSyntheticSites;
  KxDatabaseData data{};
  KxFileHandle file{};
  // Means that data and file hold something for Close to release. Index sets it before its later
  // steps, so a run that fails part-way is cleaned up too.
  bool indexed = false;

  Environment() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char templ[] = "/tmp/kxurldbbenchXXXXXX";
    dir = mkdtemp(templ);
    const char* given = std::getenv("KX_BENCH_DB");
    db = given ? given : dir + "/synthetic.db";
    if (given) {
      const char* n = std::getenv("KX_BENCH_SITES");  // the N given to --synthetic
      // The find benchmarks draw site numbers below this value, so a count larger than the file's
      // real one makes them look for entries that do not exist.
      sites = n ? static_cast<uint32_t>(std::strtoul(n, nullptr, 10)) : 1000000;
    } else {
      kxdbgen::KxMasterDbBuilder builder;
      builder.SetInfo({7, 6, 2026, 12, 13});
      kxdbgen::AddSyntheticSites(builder, sites, 1);
      builder.Write(db, false);
    }
    KxCategorizationEngineInitParams p{};
    p.m_traceLevel = KxTraceLevelError;
    const std::string trace = dir + "/urldb.trace";
    p.m_traceFilename = trace.c_str();
    p.m_tpsWindowSize = 1000;
    p.m_maxIndexMemory = 300;
    if (KxCategorizationEngineInit(&p) != 0) std::abort();
  }
  ~Environment() {
    Close();
    KxCategorizationEngineDestroy();
    std::filesystem::remove_all(dir);
  }
  void Close() {
    if (!indexed) return;
    KxFileHandleDestroy(&file);
    KxDatabaseDataDestroy(&data);
    indexed = false;
  }
  // Opens the database and runs the index (0: build, 1: reuse the files).
  int Index(uint8_t reuse) {
    // Releases the previous run's state, since data and file are initialised again below.
    Close();
    if (KxDatabaseDataInit(&data, db.c_str()) == nullptr) return -1;
    indexed = true;
    data.m_isEncrypted = 0;
    KxFileHandleCreate(&file);
    KxFileHandleInit(&file, 0, 0);
    if (file.m_vt.m_Open(file.m_filePtr, db.c_str(), "rb") != 0) return -1;
    if (KxDatabaseDataReadMagicNumber(&file, &data.m_magic) != 0) return -1;
    if (KxDatabaseDataGetInfo(&data, &file, &data.m_version, nullptr, nullptr, nullptr) != 0) return -1;
    // Both calls receive only data, so the magic number and version have to be read into it
    // beforehand.
    if (KxDatabaseDataSetupFunctionPointers(&data) != 0 || KxDatabaseDataInitIndexes(&data) != 0) return -1;
    return KxDatabaseDataIndex(&data, &file, reuse, 0);
  }
};

Environment& Env() {
  // Initialised once by the first caller, even with several threads, and destroyed at normal
  // process exit.
  static Environment env;
  return env;
}

Environment& Indexed() {
  Environment& e = Env();
  // An index left open by BM_IndexBuild is used as it is; otherwise one is opened with the reuse
  // flag.
  if (!e.indexed && e.Index(1) != 0) std::abort();
  return e;
}

void BM_IndexBuild(benchmark::State& state) {
  Environment& e = Env();
  // The shift turns MiB into bytes: 2 becomes 2097152.
  KxTestSetIndexMemoryBudget(state.range(0) > 0 ? uint64_t(state.range(0)) << 20 : 0);
  for (auto _ : state) {
    if (e.Index(0) != 0) {
      state.SkipWithError("index build failed");
      break;
    }
  }
  // Restores the default so that the small budget does not carry over to later index runs.
  KxTestSetIndexMemoryBudget(0);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  state.counters["peak_rss_MiB"] = double(u.ru_maxrss) / 1024.0;
  state.counters["sites"] = e.sites;
}
// 2 MiB spills every index of the synthetic database more than once.
BENCHMARK(BM_IndexBuild)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

struct HostReader {
  KxFileHandle file{};
  KxFileBufferCB cb{};
  explicit HostReader(Environment& e) {
    if (KxHostIndexV7OpenFile(&e.data, &file, nullptr, 0, "rb", nullptr) != 0) std::abort();
    KxFileBufferCBInit(&cb, e.data.m_hostIndexBufferManager, e.data.m_hostIndexChecksum, &file);
  }
  ~HostReader() {
    // cb may still hold a page buffer after the last find; it goes back to the shared manager
    // before the file is destroyed.
    if (cb.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&cb, cb.m_buffer);
    KxFileHandleDestroy(&file);
  }
};

// Returns 4096 names numbered below sites, which must not be 0 because it is the divisor. The same
// seed gives the same names, so runs are repeatable while threads with different seeds look up
// different names.
std::vector<std::string> Names(uint32_t sites, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out(4096);
  for (auto& n : out) n = "www.site" + std::to_string(rng() % sites) + ".example";
  return out;
}

void BM_HostFind(benchmark::State& state) {
  Environment& e = Indexed();
  HostReader reader(e);
  const std::vector<std::string> names = Names(e.sites, uint32_t(state.thread_index()) + 1);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // The mask works as a cheap wrap because 4096 is a power of two: i = 4096 takes names[0]
    // again.
    const std::string& n = names[i++ & 4095];
    // Reset for each lookup so that an earlier hit cannot be counted again.
    const KxHostIndexV7HashArrayItem* item = nullptr;
    KxHostIndexV7Find(e.data.m_hostIndex, &reader.cb, &item, n.data(), uint16_t(n.size()));
    found += item != nullptr;
  }
  if (found != size_t(state.iterations())) state.SkipWithError("a name was not found");
}
BENCHMARK(BM_HostFind)->Threads(1)->Threads(8)->UseRealTime();

void BM_IPFind(benchmark::State& state) {
  Environment& e = Indexed();
  std::mt19937 rng(uint32_t(state.thread_index()) + 1);
  std::vector<uint32_t> addresses(4096);
  for (auto& a : addresses) a = 0x0A000000u + rng() % e.sites;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    KxCEIPAddress a{};
    a.ipSize = 1;
    a.ipAddress.u6_addr32[0] = addresses[i++ & 4095];
    uint32_t site = 0;
    KxIPIndexV7Find(e.data.m_ipIndex, &site, &a);
    found += site != 0;
  }
  if (found != size_t(state.iterations())) state.SkipWithError("an address was not found");
}
BENCHMARK(BM_IPFind)->Threads(1)->Threads(8)->UseRealTime();

void BM_SiteFind(benchmark::State& state) {
  Environment& e = Indexed();
  const KxSiteIndex* index = e.data.m_siteIndex;
  // Also keeps the modulo below from dividing by zero.
  if (index->m_numberOfIndexes == 0) {
    state.SkipWithError("no site entries");
    return;
  }
  std::mt19937 rng(uint32_t(state.thread_index()) + 1);
  std::vector<uint32_t> offsets(4096);
  // Offsets come from the index's own entries, so each lookup has to succeed.
  for (auto& o : offsets) o = index->m_entries[rng() % index->m_numberOfIndexes].m_offset;
  size_t i = 0, found = 0;
  for (auto _ : state) found += KxSiteIndexV7Find(e.data.m_siteIndex, offsets[i++ & 4095]) != nullptr;
  if (found != size_t(state.iterations())) state.SkipWithError("a site was not found");
}
BENCHMARK(BM_SiteFind)->Threads(1)->Threads(8)->UseRealTime();

constexpr size_t kChunkedBytes = 8u << 20;

std::string ChunkedInput(Environment& e) {
  std::string path = e.dir + "/plain.bin";
  if (!std::filesystem::exists(path)) {
    std::mt19937 rng(7);
    std::string bytes(kChunkedBytes, '\0');
    // The literal has 21 characters, matching the modulo, so its terminating zero is not picked.
    // The fixed seed keeps the input the same between runs.
    for (auto& c : bytes) c = char("abcdefgh/.:0123456789"[rng() % 21]);  // compressible, like lists
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

// Reads the whole file through a new Reader in each iteration, so opening and initialising are
// part of the time and no reader state carries over. A result of 0 or below ends the read loop,
// which means a read error shows up as a total other than kChunkedBytes.
template <typename Reader, typename Init, typename Read, typename Destroy>
void ReadChunked(benchmark::State& state, const std::string& path, Init init, Read read, Destroy destroy) {
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    KxFile f;
    KxFileInit(&f);
    if (KxFileOpen(&f, path.c_str(), "rb") != 0) {
      state.SkipWithError("open failed");
      break;
    }
    Reader r;
    init(&r, &f);
    size_t total = 0;
    int n;
    while ((n = read(&r, buffer.data(), uint32_t(buffer.size()))) > 0) total += size_t(n);
    // The reader was set up over f, so it is destroyed before f.
    destroy(&r);
    KxFileDestroy(&f);
    if (total != kChunkedBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkedBytes));
}

void BM_DesRead(benchmark::State& state) {
  Environment& e = Env();
  const std::string out = e.dir + "/des.bin";
  const std::string wrap = std::string(MASTERDBGEN_PATH) + " --wrap-des " + ChunkedInput(e) + " -o " + out;
  // The library may call this function several times while it settles the iteration count; the
  // existence check makes the tool run just for the first.
  if (!std::filesystem::exists(out) && std::system(wrap.c_str()) != 0) {
    state.SkipWithError("masterdbgen --wrap-des failed");
    return;
  }
  // The lambda fits the four-argument init to the two-argument form that ReadChunked calls.
  ReadChunked<KxDesFile>(
      state, out, [](KxDesFile* d, KxFile* f) { KxDesFileInit(d, f, 0, nullptr); }, KxDesFileRead,
      KxDesFileDestroy);
}
BENCHMARK(BM_DesRead)->Unit(benchmark::kMillisecond);

void BM_GzipRead(benchmark::State& state) {
  Environment& e = Env();
  const std::string out = e.dir + "/zlib.bin";
  const std::string wrap = std::string(MASTERDBGEN_PATH) + " --wrap-zlib " + ChunkedInput(e) + " -o " + out;
  if (!std::filesystem::exists(out) && std::system(wrap.c_str()) != 0) {
    state.SkipWithError("masterdbgen --wrap-zlib failed");
    return;
  }
  ReadChunked<KxGzipFile>(state, out, KxGzipFileInit, KxGzipFileRead, KxGzipFileDestroy);
}
BENCHMARK(BM_GzipRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
