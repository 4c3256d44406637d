// Hot paths of libnetcore: address hashing and ordering, URL parsing, and the
// DNS-cache hit path under contention.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "KxDnsCache.h"
#include "KxInetAddress.h"
#include "KxUrl.h"

namespace {

// Eight distinct texts, all on port 80, mixing IPv4, IPv6 and the IPv4-mapped form of the first
// entry. The pair offsets in the comparison benchmarks below rely on this count and order.
std::vector<KxInetAddress> MixedAddresses() {
  std::vector<KxInetAddress> v;
  for (const char* t : {"10.0.0.1", "192.168.1.20", "127.0.0.1", "0.0.0.0", "2001:db8::1", "::ffff:10.0.0.1",
                        "fe80::1", "172.16.5.4"})
    v.emplace_back(std::string(t), 80);
  return v;
}

void BM_InetAddressHashV4(benchmark::State& state) {
  // Built before the loop, so parsing the text is not timed, only Hash().
  const KxInetAddress a(std::string("10.20.30.40"), 80);
  for (auto _ : state) benchmark::DoNotOptimize(a.Hash());
}
BENCHMARK(BM_InetAddressHashV4);

void BM_InetAddressHashV6(benchmark::State& state) {
  const KxInetAddress a(std::string("2001:db8:1:2:3:4:5:6"), 80);
  for (auto _ : state) benchmark::DoNotOptimize(a.Hash());
}
BENCHMARK(BM_InetAddressHashV6);

void BM_InetAddressLess(benchmark::State& state) {
  const auto v = MixedAddresses();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i % v.size()] < v[(i + 3) % v.size()]);
    ++i;
  }
}
BENCHMARK(BM_InetAddressLess);

void BM_InetAddressEqual(benchmark::State& state) {
  const auto v = MixedAddresses();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i % v.size()] == v[(i + 5) % v.size()]);
    ++i;
  }
}
BENCHMARK(BM_InetAddressEqual);

void BM_UrlSetUrl(benchmark::State& state) {
  const std::string text = "http://User:Pw@WWW.Example.com:8080/a/./b/../c/index.HTML?x=1&y=%41#top";
  // One object is reused, so each pass replaces the previous URL and construction stays untimed.
  KxUrl url;
  for (auto _ : state) {
    url.setUrl(text);
    benchmark::DoNotOptimize(url.getExtension().size());
  }
}
BENCHMARK(BM_UrlSetUrl);

void BM_UrlSetUrlShort(benchmark::State& state) {
  const std::string text = "http://www.example.com/";
  KxUrl url;
  for (auto _ : state) {
    url.setUrl(text);
    benchmark::DoNotOptimize(url.getHostname().size());
  }
}
BENCHMARK(BM_UrlSetUrlShort);

KxDnsCache& WarmCache() {
  // Static initialization runs once even when eight threads arrive together; the others wait until
  // the first lookup has returned.
  static KxDnsCache* cache = [] {
    static KxDnsCache c(1000, 3600);
    c.GetOneIP("localhost", true);
    return &c;
  }();
  return *cache;
}

void BM_DnsCacheHit(benchmark::State& state) {
  KxDnsCache& cache = WarmCache();
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetOneIP("localhost", true));
}
// Wall-clock time also counts time threads spend blocked on each other, which CPU time would miss.
BENCHMARK(BM_DnsCacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
