// liburldb's URL normaliser and category regular-expression list:
//  - BM_Normalize: one URL of a mixed corpus (numeric hosts, escapes, long
//    paths), copied into work buffers and normalised;
//  - BM_RegExListLookup: one lookup in a list of 500 groups (arg 0: one
//    shared list, expressions under their locks; arg 1: each thread its own
//    copy without locks), at 1, 4 and 8 threads;
//  - BM_LookupCustomIPv4: one address looked up in the custom address map
//    holding 100,000 overlapping ranges.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IPRanges/CustomDBIPMap.h"
#include "KxCategorizationEngine.h"
#include "KxMemory.h"
#include "KxRegExList.h"
#include "KxRegexListSection.h"

namespace {

// Times URL normalisation, expression-list lookup and custom address lookup, which share only the
// engine that main starts. main loads list 0 with expression duplication off, restarts the engine
// with it on and loads list 1, all before any benchmark runs. The list benchmark then reads list 0
// directly from all threads, or gives each thread a copy of list 1. The address map is filled on
// the first use of its benchmark. At the end the lists and the map are released before the engine.
struct Sample {
  const char* host;
  const char* path;
  const char* full;
};

const Sample kCorpus[] = {
    {"Shop.Example:8080", "Dir/../Page.HTML?Q=1", "HTTP://Shop.Example:8080/Dir/../Page.HTML?Q=1"},
    {"0x0A000001", "a%2Fb/c%20d", "http://0x0A000001/a%2Fb/c%20d"},
    {"[2001:db8::1]:443", "", "https://[2001:db8::1]:443/"},
    {"news.example.", "/./a//b/../c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/index.html",
     "http://news.example./a//b/../c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/index.html"},
    {"167772161", "search?q=a+b+c&lang=en", "http%3A//167772161/search?q=a+b+c&lang=en"},
};

void BM_Normalize(benchmark::State& state) {
  // strcpy below does not check lengths, so these must stay larger than the longest corpus text.
  char host[300], path[600], full[1200];
  size_t i = 0;
  for (auto _ : state) {
    const Sample& s = kCorpus[i++ % (sizeof kCorpus / sizeof kCorpus[0])];
    // The texts are copied afresh each time because normalising works on these buffers; otherwise
    // later rounds would start from text already processed.
    std::strcpy(host, s.host);
    std::strcpy(path, s.path);
    std::strcpy(full, s.full);
    KxUrl6 url;
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
    url.pHostname = host;
    url.pFilename = path;
    url.pFullUrl = full;
    KxUrlInitInternal(&url);
    KxCEIPAddress address;
    benchmark::DoNotOptimize(KxUrlInternalNormalize(&url, &address));
  }
}
BENCHMARK(BM_Normalize);

KxRegExList g_lists[2];
// Global so that the text behind the c_str() given to the engine lives as long as the engine does.
const std::string g_trace = "/tmp/urldb_lists_bench_" + std::to_string(getpid()) + ".trace";

// The duplicate setting is passed only at initialisation, so changing it takes a full restart.
void StartEngine(bool duplicate) {
  KxCategorizationEngineDestroy();
  KxCategorizationEngineInitParams p{};
  p.m_traceLevel = KxTraceLevelError;
  p.m_traceFilename = g_trace.c_str();
  p.m_tpsWindowSize = 1000;
  p.m_maxIndexMemory = 300;
  p.m_duplicateRegex = duplicate ? 1 : 0;
  if (KxCategorizationEngineInit(&p) != 0) std::abort();
}

// 100 categories of 5 groups: a common string and an expression, a simple
// pattern or a suffix.
void LoadList(KxRegExList* list) {
  std::vector<kxdbgen::RegexListEntry> entries;
  for (int c = 0; c < 100; ++c) {
    kxdbgen::RegexListEntry e{static_cast<std::uint16_t>(c + 1), {}};
    for (int g = 0; g < 5; ++g) {
      std::string tag = "t" + std::to_string(c) + "x" + std::to_string(g);
      e.groups.push_back({tag, {{1, tag + "[0-9]+/(a|b)"}, {0, "http://" + tag}, {3, "/" + tag}}});
    }
    entries.push_back(e);
  }
  const std::string bytes = kxdbgen::EncodeRegexListSection(entries);
  const std::string path = "/tmp/urldb_lists_bench_" + std::to_string(getpid()) + ".list";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  KxRegExListInit(list);
  if (h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") != 0 || KxRegExListLoadFromFileHandle(list, h) != 0)
    std::abort();
  h->m_vt.m_Close(h->m_filePtr);
  KxFileHandleDestroy(h);
  unlink(path.c_str());
}

void BM_RegExListLookup(benchmark::State& state) {
  const bool duplicate = state.range(0) != 0;
  KxRegExList copy{};
  const KxRegExList* list = &g_lists[0];
  if (duplicate) {
    // Each benchmark thread runs this function, so each makes its own copy, before timing starts,
    // and destroys it at the end.
    if (KxRegExListCopy(&copy, &g_lists[1]) != 0) std::abort();
    list = &copy;
  }
  const char* urls[] = {"http://t50x3.example/t50x3123/b", "http://plain.example/nothing/here",
                        "http://t7x1/x", "https://a.example/t99x4"};
  std::vector<KxUrl6> records(4);
  for (int i = 0; i < 4; ++i) {
    KxUrl6Init(&records[i], 0, nullptr, KX_HOST_BYTE_ORDER, KxUrlDetectUrlProtocol(urls[i]));
    // The cast only satisfies the field's type; these are string literals, so nothing may write
    // through the pointer.
    records[i].pFullUrl = const_cast<char*>(urls[i]);
    KxUrlInitInternal(&records[i]);
  }
  size_t i = 0;
  for (auto _ : state) {
    KxCategoryEx result[8];
    uint32_t count = 0;
    benchmark::DoNotOptimize(KxRegExListLookup(list, &records[i++ % 4], result, 8, &count));
  }
  if (duplicate) KxRegExListDestroy(&copy);
}
BENCHMARK(BM_RegExListLookup)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// 100,000 ranges of 64 to 4,159 addresses starting every 256 addresses from
// 10.0.0.0, so most overlap their neighbours; one of 16 categories each.
void FillAddressMap() {
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < 100000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t start = 0x0A000000u + i * 256u, length = 64u + (seed >> 8) % 4096u;
    const uint16_t category = static_cast<uint16_t>(1 + (seed >> 20) % 16);
    InsertCustomIPv4Range(start, start + length - 1, 1, &category);
  }
  SwapCustomIPMaps();
}

void BM_LookupCustomIPv4(benchmark::State& state) {
  // The library can call this function repeatedly; the static makes the fill happen once per
  // process instead of inserting the ranges again.
  static bool filled = (FillAddressMap(), true);
  (void)filled;
  uint32_t address = 0x0A000000u;
  uint16_t categories[16], count = 0;
  int64_t found = 0;
  for (auto _ : state) {
    found += LookupCustomIPv4(address, 16, &count, categories);
    // The product wraps at 32 bits and scatters the addresses. The modulus covers all range starts
    // plus 4096 addresses, so the tail of the last range is within reach.
    address = 0x0A000000u + (address * 2654435761u) % (100000u * 256u + 4096u);
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_LookupCustomIPv4);

}  // namespace

int main(int argc, char** argv) {
  StartEngine(false);
  LoadList(&g_lists[0]);
  StartEngine(true);  // copies made during the run compile without locks
  LoadList(&g_lists[1]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KxRegExListDestroy(&g_lists[0]);
  KxRegExListDestroy(&g_lists[1]);
  ShutdownCustomIPMaps();
  KxCategorizationEngineDestroy();
  // Removed last, once the engine that was given this trace name has been destroyed.
  unlink(g_trace.c_str());
  return 0;
}
