// URL entries of a REST request: trimming, lower-casing and the whole-text
// pattern match, with and without a protocol (without one, each entry is
// matched once bare and once per protocol). The pattern is compiled once,
// on the first entry of the process, before the timed loops.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "UrlsCommandBase.h"

namespace {

std::vector<std::string> MakeUrls(int count, bool withProtocol) {
  std::vector<std::string> urls;
  urls.reserve(count);
  for (int i = 0; i < count; ++i)
    urls.push_back(std::string(withProtocol ? "HTTPS://" : "") + "Host" + std::to_string(i) +
                   ".Example.com/path/" + std::to_string(i % 97) + "/ ");
  return urls;
}

void BM_AddUrl(benchmark::State& state) {
  const bool withProtocol = state.range(1) != 0;
  const std::vector<std::string> urls = MakeUrls(static_cast<int>(state.range(0)), withProtocol);
  AddUrlsCommand(std::string("warm")).AddUrl("http://warm.example.com");
  for (auto _ : state) {
    AddUrlsCommand command(std::string("bench"));
    for (const std::string& url : urls) command.AddUrl(url);
    benchmark::DoNotOptimize(command.GetUrls().size());
    if (!command.GetResult().empty()) state.SkipWithError("a URL was rejected");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddUrl)->ArgNames({"urls", "protocol"})->Args({10, 1})->Args({10, 0})->Args({10000, 1})
    ->Args({10000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
