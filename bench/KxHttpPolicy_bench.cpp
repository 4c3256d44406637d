// The request side of the HTTP policy: a policy-cache hit followed by the
// policy's slot lookup on a five-category set, URL-list lookups, yes-list
// builds and intersections, and block-map creation and lookup under load.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KxBlockMap.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxPolicy.h"
#include "KxPolicyCache.h"
#include "KxTimer.h"
#include "KxUrlList.h"
#include "KxYesList.h"
#include "LogConfig.h"

namespace {

// Measures separate steps of the HTTP policy: the decision for a request, URL lists, yes lists and
// the block map. Host supplies numbered names, so lists can be built with a known overlap. In the
// two threaded benchmarks thread 0 prepares shared state before the timing loop and tears it down
// afterwards. The library holds all threads at the loop's start and end, so the others must use
// that state only inside the loop.
std::string Host(int i) { return "host" + std::to_string(i) + ".example"; }

// One world for every thread of the decision benchmark.
struct Decision {
  Decision() {
    auto owned = std::make_unique<KxPolicyCache>(world.Data(), timer);
    // Kept before the move, because the cache is handed to the agent on the next line; the pointer
    // must not be used once the destructor has replaced the cache.
    cache = owned.get();
    world.Agent().SetPolicyCacheForTests(std::move(owned));
    world.Data().SetDirty(false);
    auto* set = new KxCategorySet(L"five");
    for (std::uint16_t c = 1; c <= 5; ++c) {
      set->SetBlockResponse(c, KxBlockResponse(KxPolicyDefs::PERMIT, KxPolicyDefs::NONE, 0, 0, true, KxFileSet_t()));
      // The numbers match the slots set above, 1 to 5, so each category has a permitting response.
      categories.emplace_back(c, 0, nullptr, 0, 65535);
    }
    policy.FillInEmptySpaces(strategyRef_t(set));
    // Fills the cache for this user and address, so the timed calls with the same pair are hits.
    cache->GetPolicy(user, address, nullptr);
  }
  // The cache goes before the timer it is registered with.
  ~Decision() { world.Agent().SetPolicyCacheForTests(nullptr); }
  kxtest::PolicyWorld world;
  // Members are destroyed in reverse order, so the timer goes before world, whose agent holds the
  // cache.
  KxTimer timer;
  KxPolicyCache* cache = nullptr;
  KxPolicy policy;
  std::vector<cKXCategory> categories;
  KxUser user{L"WinNT://corp/bench"};
  KxInetAddress address{std::string("10.1.2.3")};
  KxUrl url{"http://www.example/page"};
};

Decision* g_decision = nullptr;

void BM_DecisionPath(benchmark::State& state) {
  if (state.thread_index() == 0) g_decision = new Decision();
  for (auto _ : state) {
    // The cache hit as the policy agent takes it, then the slot's decision.
    const KxPolicyCacheEntry entry = g_decision->cache->GetPolicy(g_decision->user, g_decision->address, nullptr);
    KxDisposition d;
    d.SetFileType(-1);
    // Uses the policy built in Decision, not the one in entry: the two steps are timed together
    // but do not feed each other.
    g_decision->policy.Lookup(g_decision->categories, g_decision->url, d);
    benchmark::DoNotOptimize(entry.GetPolicy().Get());
    benchmark::DoNotOptimize(d.m_loggingDisposition);
  }
  if (state.thread_index() == 0) {
    delete g_decision;
    g_decision = nullptr;
  }
}
BENCHMARK(BM_DecisionPath)->Threads(1)->Threads(8)->UseRealTime();

void BM_UrlListFind(benchmark::State& state) {
  // The mode is shared by all lists, so it is put back to strict at the end for later runs.
  KxUrlList::SetMatchMode(state.range(1) ? KxUrlList::COMPARE_LOOSE : KxUrlList::COMPARE_STRICT);
  KxUrlList list;
  for (int i = 0; i < state.range(0); ++i) list.AddUrl(KxUrl("http://" + Host(i) + "/"));
  const KxUrl miss("http://nowhere.example/x");
  for (auto _ : state) benchmark::DoNotOptimize(list.Find(miss));
  KxUrlList::SetMatchMode(KxUrlList::COMPARE_STRICT);
}
BENCHMARK(BM_UrlListFind)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->ArgNames({"entries", "loose"});

void BM_YesListBuild(benchmark::State& state) {
  for (auto _ : state) {
    KxYesList yes(L"y");
    for (int i = 0; i < state.range(0); ++i) yes.AddUrl(makeWideString(Host(i) + "/p"));
    benchmark::DoNotOptimize(&yes);
  }
}
BENCHMARK(BM_YesListBuild)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_YesListIntersect(benchmark::State& state) {
  KxYesList a(L"a"), b(L"b");
  for (int i = 0; i < 1000; ++i) {
    a.AddUrl(makeWideString(Host(i) + "/"));
    b.AddUrl(makeWideString(Host(i + 500) + "/"));
  }
  for (auto _ : state) {
    KxYesList combined(L"c");
    // Intersect changes its object, so each iteration starts from a fresh copy of a. Hosts 0 to
    // 999 against 500 to 1499 leave 500 to 999.
    combined.Union(a);
    combined.Intersect(b);
    benchmark::DoNotOptimize(&combined);
  }
}
BENCHMARK(BM_YesListIntersect)->Unit(benchmark::kMillisecond);

void BM_BlockMap(benchmark::State& state) {
  KxBlockMap& map = KxBlockMap::Itself();
  if (state.thread_index() == 0) {
    unsigned long id = 0;
    while (map.Size() < 50000) map.CreateBlockEntry(id);
  }
  for (auto _ : state) {
    unsigned long id = 0;
    // The call fills in id, which the lookup then uses. The loop itself removes nothing; thread 0
    // clears the map after it.
    KxBlockMap::blockEntryRef_t created = map.CreateBlockEntry(id);
    benchmark::DoNotOptimize(map.GetBlockEntry(id).Get());
  }
  if (state.thread_index() == 0) map.Clear();
}
BENCHMARK(BM_BlockMap)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
