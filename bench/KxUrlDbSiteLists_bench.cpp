// liburldb's per-site lists, loaded from their section bytes:
//  - BM_MTULookup: one URL against N multi-term rule sets of 5 terms each
//    (simple, suffix and expression terms over host, path and full URL);
//  - BM_EmbeddedUrlExtract: one extraction with 100 rules mapped from N host
//    names and N IPv4 addresses (arg 1: key (0 host name, 1 address, 2 no
//    rule));
//  - BM_PermittedHostname / BM_PermittedAddress: one match among N permitted
//    host names or IPv4 addresses, half of the lookups missing.
// Each at 1 and 4 threads (the lists are shared, as a database's are).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "KxCEIPAddress.h"
#include "KxCategorizationEngine.h"
#include "KxEmbeddedUrlList.h"
#include "KxEmbeddedUrlSection.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxMTU.h"
#include "KxMtuSection.h"
#include "KxPermittedSites.h"
#include "KxPermittedSitesSection.h"

namespace {

const std::string g_prefix = "/tmp/urldb_sitelists_bench_" + std::to_string(getpid());
const std::string g_trace = g_prefix + ".trace";  // the engine keeps the name

void StartEngine() {
  KxCategorizationEngineInitParams p{};
  p.m_traceLevel = KxTraceLevelError;
  p.m_traceFilename = g_trace.c_str();
  p.m_tpsWindowSize = 1000;
  p.m_maxIndexMemory = 300;
  if (KxCategorizationEngineInit(&p) != 0) std::abort();
}

// Runs `load` over a plain file holding `bytes`, read from its start.
template <class Load>
void LoadSection(const std::string& bytes, Load load) {
  const std::string path = g_prefix + ".section";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  if (h == nullptr || h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") != 0) std::abort();
  KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
  if (p == nullptr || KxFilePointerSeek(p, 0) != 0 || load(p) != 0) std::abort();
  KxFilePointerDestroy(p);
  h->m_vt.m_Close(h->m_filePtr);
  KxFileHandleDestroy(h);
  unlink(path.c_str());
}

std::string Name(int i) { return "site" + std::to_string(i) + ".example"; }
uint32_t Address(int i) { return 0x0A000000u + static_cast<uint32_t>(i) * 7u; }

KxCEIPAddress Ip(uint32_t v) {
  KxCEIPAddress a{};
  KxCEIPAddressInit(&a, 1, &v, KX_HOST_BYTE_ORDER);
  return a;
}

// A URL record over its own buffers (so it cannot move).
struct Url {
  std::string host, path, full;
  KxUrl6 url{};
  Url(std::string h, std::string p) : host(std::move(h)), path(std::move(p)), full("http://" + host + "/" + path) {
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
    url.pHostname = host.data();
    url.pFilename = path.data();
    url.pFullUrl = full.data();
    KxUrlInitInternal(&url);
  }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
};

// ---- multi-term rules

struct MtuFixture {
  KxMTU mtu{};
  explicit MtuFixture(int sets) {
    std::vector<kxdbgen::MtuSet> list;
    for (int s = 0; s < sets; ++s) {
      const std::string tag = "w" + std::to_string(s);
      list.push_back({static_cast<uint16_t>(s % 150 + 1), 10,
                      {{tag + "a", KX_SIMPLE, 4, KX_MATCH_TARGET_FILENAME},
                       {tag + "b", KX_SIMPLE, 4, KX_MATCH_TARGET_FULL_URL},
                       {"." + tag + ".example", KX_SUFFIX, 3, KX_MATCH_TARGET_HOSTNAME},
                       {tag + "[0-9]+x", KX_REGEX, 3, KX_MATCH_TARGET_FILENAME},
                       {"casino", KX_SIMPLE, 1, KX_MATCH_TARGET_FILENAME}}});
    }
    KxMTUInit(&mtu);
    LoadSection(kxdbgen::EncodeMtuSection(list), [&](KxFilePointer* p) { return KxMTUListLoadMTUSets(&mtu, p); });
    // An expression's first match costs far more than later ones: a URL
    // that fires no set tries every term once before the timing starts.
    Url warm("plain.example", "index.html");
    KxCategoryEx result[8];
    uint32_t count = 0;
    KxMTULookup(&mtu, &warm.url, result, 8, &count);
  }
  ~MtuFixture() { KxMTUDestroy(&mtu); }
};

std::unique_ptr<MtuFixture> g_mtu;

void BM_MTULookup(benchmark::State& state) {
  // One URL that fires a set, one that matches some terms, one that matches none.
  const int last = static_cast<int>(state.range(0)) - 1;
  const std::string tag = "w" + std::to_string(last / 2);
  std::deque<Url> urls;
  urls.emplace_back("www." + tag + ".example", tag + "a/" + tag + "b/" + tag + "77x");
  urls.emplace_back("shop.example", "casino/" + tag + "a");
  urls.emplace_back("plain.example", "index.html");
  size_t i = 0;
  for (auto _ : state) {
    KxCategoryEx result[8];
    uint32_t count = 0;
    benchmark::DoNotOptimize(KxMTULookup(&g_mtu->mtu, &urls[i++ % urls.size()].url, result, 8, &count));
  }
}

// ---- embedded URLs

struct EmbeddedFixture {
  KxEmbeddedUrlList list{};
  explicit EmbeddedFixture(int keys) {
    kxdbgen::EmbeddedUrlSection s;
    for (uint32_t r = 0; r < 100; ++r)
      s.rules.push_back({r, "^https?://[^/]+/r" + std::to_string(r) + "\\?u=(.*)$", 1});
    for (int k = 0; k < keys; ++k) {
      const uint32_t rule = static_cast<uint32_t>(k % 100);
      s.names.push_back({rule, {Name(k)}});
      s.ipv4.push_back({rule, {Address(k)}});
    }
    KxEmbeddedUrlListInit(&list);
    LoadSection(kxdbgen::EncodeEmbeddedUrlSection(s, false), [&](KxFilePointer* p) {
      KX_ERROR_CODE rc = KxEmbeddedUrlListLoadPatterns(&list, p);
      if (rc == 0) rc = KxEmbeddedUrlListLoadIPv4Mappings(&list, p);
      if (rc == 0) rc = KxEmbeddedUrlListSkipDescriptions(p);
      if (rc == 0) rc = KxEmbeddedUrlListLoadHostnameMappings(&list, p);
      return rc;
    });
    list.m_loaded = 1;
  }
  ~EmbeddedFixture() { KxEmbeddedUrlListDestroy(&list); }
};

std::unique_ptr<EmbeddedFixture> g_embedded;

void BM_EmbeddedUrlExtract(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const int k = keys / 2 + 1;
  const std::string host = state.range(1) == 2 ? "unmapped.example" : Name(k);
  const std::string url = "http://" + host + "/r" + std::to_string(k % 100) + "?u=http://inner.example/page";
  const KxCEIPAddress ip = Ip(Address(k));
  const KxCEIPAddress* outerIp = state.range(1) == 1 ? &ip : nullptr;
  const std::string outerHost = state.range(1) == 1 ? "" : host;
  for (auto _ : state) {
    int32_t start = -1, end = -1;
    benchmark::DoNotOptimize(KxEmbeddedUrlListExtract(&g_embedded->list, url.data(), static_cast<uint32_t>(url.size()),
                                                      outerIp ? nullptr : outerHost.data(),
                                                      static_cast<uint32_t>(outerHost.size()), outerIp, &start, &end));
  }
}

// ---- permitted sites

struct PermittedFixture {
  KxPermittedSites sites{};
  explicit PermittedFixture(int count) {
    std::vector<std::string> names;
    std::vector<uint32_t> addresses;
    for (int i = 0; i < count; ++i) {
      names.push_back(Name(i));
      addresses.push_back(Address(i));
    }
    KxPermittedSitesInit(&sites);
    LoadSection(kxdbgen::EncodePermittedIpv4Section(addresses),
                [&](KxFilePointer* p) { return KxPermittedSitesLoadIPv4Addresses(&sites, p); });
    LoadSection(kxdbgen::EncodePermittedHostnameSection(names),
                [&](KxFilePointer* p) { return KxPermittedSitesLoadHostnames(&sites, p); });
  }
  ~PermittedFixture() { KxPermittedSitesDestroy(&sites); }
};

std::unique_ptr<PermittedFixture> g_permitted;

void BM_PermittedHostname(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> probes;
  for (int i = 0; i < 64; ++i) probes.push_back(i % 2 ? Name(i * 7919 % count) : "absent" + std::to_string(i) + ".example");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& name = probes[i++ % probes.size()];
    benchmark::DoNotOptimize(
        KxPermittedSitesHostnameMatch(&g_permitted->sites, name.data(), static_cast<uint32_t>(name.size())));
  }
}

void BM_PermittedAddress(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<KxCEIPAddress> probes;
  for (int i = 0; i < 64; ++i) probes.push_back(Ip(i % 2 ? Address(i * 7919 % count) : 0xC0000200u + i));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(KxPermittedSitesIPaddressMatch(&g_permitted->sites, &probes[i++ % 64]));
}

// The lists are built once per run, before its threads start (Setup), and
// freed after they end.
template <class Fixture, std::unique_ptr<Fixture>* slot>
void SetUp(const benchmark::State& state) {
  *slot = std::make_unique<Fixture>(static_cast<int>(state.range(0)));
}
template <class Fixture, std::unique_ptr<Fixture>* slot>
void TearDown(const benchmark::State&) {
  slot->reset();
}

// The registration every benchmark here shares.
template <class Fixture, std::unique_ptr<Fixture>* slot>
void Shared(benchmark::internal::Benchmark* b) {
  b->Setup(SetUp<Fixture, slot>)->Teardown(TearDown<Fixture, slot>)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_MTULookup)->Arg(10)->Arg(1000)->Apply(Shared<MtuFixture, &g_mtu>);
BENCHMARK(BM_EmbeddedUrlExtract)->ArgsProduct({{1000, 100000}, {0, 1, 2}})->Apply(Shared<EmbeddedFixture, &g_embedded>);
BENCHMARK(BM_PermittedHostname)->Arg(1000)->Arg(100000)->Apply(Shared<PermittedFixture, &g_permitted>);
BENCHMARK(BM_PermittedAddress)->Arg(1000)->Arg(100000)->Apply(Shared<PermittedFixture, &g_permitted>);

}  // namespace

int main(int argc, char** argv) {
  StartEngine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KxCategorizationEngineDestroy();
  unlink(g_trace.c_str());
  return 0;
}
