// One HTTP lookup through the whole policy agent, in process, at the client
// counts of the integration protocol's decision benchmark (1, 4, 16, 64) and
// at 2 and 8.
//
// The neighbours that answer from elsewhere (category, role, quota,
// cloud-application agent, exception managers, HTTP policy) come from the
// test kit with cheap answers: two categories, role 0, no exception, a
// prepared policy that permits (or blocks one category), returned by a
// policy cache without a lock. The state-server client is the real one,
// switched off. The agent's own parts are the real ones: the
// cloud-application cache, warm, with no cloud-application set (the agent
// is skipped); selective authentication with 100 ranges; the keyword agent
// with 500 keywords in 5 roles; safe search with an engine table.
//
// BM_HttpLookup/variant:0  a permitted request;
//              variant:1  a blocked request (redirect and block entry);
//              variant:2  a permitted request with empty keyword lists
//                         (the keyword step's share).
// Each row reports the allocations per lookup of the lookup's own thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CloudAppCache.h"
#include "KxBenchKeywords.h"
#include "KxBlockMap.h"
#include "KxKeywordAgent.h"
#include "KxPolicyAgentTestWorld.h"
#include "KxSelectiveAuth.h"
#include "KxStateAgent.h"

namespace {

constexpr KX_CATEGORY_NUMBER kBlockedCategory = 300;

// The HTTP policy cache of the benchmark: one prepared entry, read without
// a lock; the session calls of a blocked request do nothing.
class BenchPolicyCache : public KxPolicyCache {
 public:
  BenchPolicyCache(KxPolicySetData& data, KxTimer& timer) : KxPolicyCache(data, timer) {
    m_entry.SetPolicy(KxPolicy::policyRef_t(
        new kxtest::KitPolicy(L"Bench", kxtest::KitPolicy::Blocks(kBlockedCategory))));
  }
  KxPolicyCacheEntry GetPolicy(const KxUser&, const KxInetAddress&, KxDALTConnection*) override { return m_entry; }
  void UserBlocked(const KxUser&, const KxInetAddress&, std::time_t) override {}

 private:
  KxPolicyCacheEntry m_entry;
};

// The kit's agent with the real cloud-application cache and the lock-free
// policy cache.
class BenchPolicyAgent : public kxtest::KitPolicyAgent {
 protected:
  std::unique_ptr<KxPolicyCache> MakePolicyCache(KxPolicySetData& data, KxTimer& timer) override {
    return std::make_unique<BenchPolicyCache>(data, timer);
  }
  std::unique_ptr<CloudAppCache> MakeCloudAppCache(KxPolicySetData& data, KxTimer& timer) override {
    return std::make_unique<CloudAppCache>(data, timer);
  }
};

struct BenchWorld : kxtest::PolicyAgentWorldOf<BenchPolicyAgent> {
  BenchWorld() {
    // Two categories for each request, the blocked one first.
    kxtest::KitCategoryAgent::Answer permitted;
    permitted.numbers = {100, 200};
    m_categories.Script(kPermittedUrl, permitted);
    kxtest::KitCategoryAgent::Answer blocked;
    blocked.numbers = {kBlockedCategory, 100};
    m_categories.Script(kBlockedUrl, blocked);

    // 100 client ranges; the clients sit in the last one.
    SelectiveAuthConfig_wt config;
    for (int i = 0; i < 100; ++i) {
      const std::string net = "10.0." + std::to_string(i) + ".";
      config.selectiveAuthClientList.push_back({KxInetAddress(net + "0"), KxInetAddress(net + "255"), AUTH_DEFAULT});
    }
    KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(true);
    m_agent.GetSelectiveAuthForTests().Load(config);

    // Ten search engines with one parameter each.
    KxSafeSearch::IpMap_t ips;
    KxSafeSearch::DomainMap_t domains;
    KxSafeSearch::KeyMap_t keys;
    for (std::uint32_t i = 0; i < 10; ++i) {
      domains.emplace("search" + std::to_string(i) + ".example.test", i);
      keys[i] = {"safe", "active"};
    }
    m_agent.SetSafeSearchConfig(ips, domains, keys);

    // Keyword lists read before the keywords exist stay empty: no broker.
    {
      kxtest::ScopedSingleton<KxBrokerAgent> noBroker(nullptr);
      m_emptyKeywords.init();
    }
    kxbench::SeedBenchKeywords(m_fx);
    m_broker.Flush();
    m_fullKeywords.init();

    // Warm the cloud-application cache for the clients' key.
    for (int t = 0; t < 64; ++t) {
      KxUser user(User(t));
      m_agent.GetCloudAppCache()->GetPolicy(user, m_client, nullptr);
    }
  }
  ~BenchWorld() {
    m_fullKeywords.shutdown();
    m_emptyKeywords.shutdown();
  }

  static KxWString User(int thread) { return makeWideString("WinNT://corp/user" + std::to_string(thread)); }

  static constexpr const char* kPermittedUrl = "http://www.example.test/some/path/page.html?q=nothing&lang=en";
  static constexpr const char* kBlockedUrl = "http://blocked.example.test/some/path/page.html?q=nothing&lang=en";
  const KxInetAddress m_client{"10.0.99.5"};
  // The state-server client itself, switched off (no configuration service).
  KxStateAgent m_offState;
  kxtest::ScopedSingleton<KxStateAgent> m_offStateSlot{&m_offState};
  KxKeywordAgent m_fullKeywords;
  KxKeywordAgent m_emptyKeywords;
};

BenchWorld* s_world = nullptr;

void BM_HttpLookup(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  KxKeywordAgent& keywords = variant == 2 ? s_world->m_emptyKeywords : s_world->m_fullKeywords;
  if (state.thread_index() == 0) {
    KxKeywordAgent::Slot() = &keywords;
    KxBlockMap::Itself().Clear();
  }
  const std::string text = variant == 1 ? BenchWorld::kBlockedUrl : BenchWorld::kPermittedUrl;
  KxUser user(BenchWorld::User(state.thread_index()));
  const std::vector<unsigned short> noPartner;
  const KxPolicyAgent::TftList_t noCodes;
  std::int64_t wrong = 0;
  const std::uint64_t allocationsAtStart = kxbench::ThreadAllocations();
  for (auto _ : state) {
    KxUrl url(text);
    KxDisposition disp;
    bool logProtocol = false;
    s_world->m_agent.lookup(url, user, s_world->m_client, KxPolicyAgent::GET, disp, logProtocol, noPartner,
                            noCodes, std::string(), nullptr);
    if (disp.m_blockRequest != (variant == 1)) ++wrong;
    benchmark::DoNotOptimize(disp);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["allocs_per_lookup"] = benchmark::Counter(
      static_cast<double>(kxbench::ThreadAllocations() - allocationsAtStart) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_HttpLookup)
    ->ArgName("variant")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    BenchWorld world;
    s_world = &world;
    kxtest::ScopedSingleton<KxKeywordAgent> keywords(&world.m_fullKeywords);
    benchmark::RunSpecifiedBenchmarks();
    s_world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
