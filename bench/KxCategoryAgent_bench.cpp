// The category lookup chain, the custom URL list and the multi-term rules.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxCustomUrlList.h"
#include "KxFakeDatabase.h"
#include "KxMTU.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"

namespace {

// Stored entries and looked-up URLs both take their host names from here, so that they match.
std::string Host(int i) { return "host" + std::to_string(i) + ".example"; }

// Term texts are unique, such as "w17t3" for term 3 of set 17, while categories repeat after 50
// sets: sets 0 and 50 both give category 10. Targets rotate through three values, and terms 0, 4,
// 8 and so on are prefixes, the others substrings.
KxMTU::mtuSets_t Sets(int count, int terms) {
  KxMTU::mtuSets_t sets;
  for (int s = 0; s < count; ++s) {
    KxMTU::mtuSet_t set;
    set.catId = static_cast<std::uint16_t>(10 + s % 50);
    set.threshold = 3;
    for (int t = 0; t < terms; ++t) {
      KxMTU::mtuTerm_t term;
      term.str = "w" + std::to_string(s) + "t" + std::to_string(t);
      term.weight = 1;
      term.target = static_cast<KxMTU::Target_t>(t % 3);
      term.type = t % 4 == 0 ? KxPattern::PREFIX : KxPattern::SUBSTRING;
      set.terms.push_back(term);
    }
    sets.push_back(set);
  }
  return sets;
}

// One agent for the threaded lookup benchmark: 200 categories, 1,000 custom
// URLs, a real-time-update and a master database of 2,000 hosts, 100
// multi-term sets.
struct Chain {
  KxCategoryAgent agent;
  std::vector<std::string> urls;
  Chain() {
    KxUrl::enableDnsLookup(false);
    for (int n = 1; n <= 200; ++n) agent.GetCatManager().addCategory(static_cast<KX_CATEGORY_NUMBER>(n), 0, "c", "");
    agent.GetCustomCategories().addCategory(1901, 0, "custom", "");
    auto db = std::make_unique<kxcattest::FakeDatabase>();
    auto rtu = std::make_unique<kxcattest::FakeDatabase>(KxDatabase::KX_DDB_TYPE_RTXU);
    // Host 10 gets categories 11 and 4 in the master database, category 1 in the real-time update
    // and a custom URL; host 11 is in the master database only. The custom URLs end in "/custom"
    // while the lookups ask for "/page/...", so they share the host but not the path. The page
    // text of URL 117, "w17t1", is a term of set 17.
    for (int i = 0; i < 2000; ++i) {
      db->hosts[Host(i)] = {static_cast<unsigned short>(1 + i % 200), static_cast<unsigned short>(1 + i % 7)};
      if (i % 10 == 0) rtu->hosts[Host(i)] = {static_cast<unsigned short>(1 + i % 5)};
      if (i % 2 == 0 && i < 2000) agent.GetCustomUrlList().addUrl(KxUrl("http://" + Host(i) + "/custom"), 1, 1901);
      urls.push_back("http://www." + Host(i) + "/page/w" + std::to_string(i % 100) + "t1");
    }
    db->regexes["page/w1"] = {150};
    KxCategoryAgentTestPeer::SetDatabase(agent, std::move(db));
    KxCategoryAgentTestPeer::SetSupplemental(agent, std::move(rtu));
    KxMTU::mtuSets_t sets = Sets(100, 5);
    agent.SetMTUData(sets);
  }
};

Chain& TheChain() {
  // The initialisation of a static local runs once even when several threads arrive together; the
  // others wait for it, ahead of their timed loops.
  static Chain* chain = new Chain();  // shared by the benchmark's threads, never freed
  return *chain;
}

void BM_Lookup(benchmark::State& state) {
  Chain& chain = TheChain();
  // Spreads the threads over the 2,000 URLs: thread 1 starts at index 1919, thread 2 at 1838.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    KxUrl url(chain.urls[i++ % chain.urls.size()]);
    KxCategoryAgent::Categories_t cats;
    KxUrl embedded;
    bool safe = false, scan = false, override = false;
    chain.agent.lookup(url, cats, embedded, safe, scan, override, 1, nullptr);
    // Works on the same category list that lookup() has just been given, so the order of the two
    // calls belongs to what is measured.
    chain.agent.LookupMTU(url, cats);
    benchmark::DoNotOptimize(cats.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// 10,000 URLs over 1,000 hosts plus 500 expressions, in one role or spread
// over 50 roles and looked up for role 0.
void BM_CustomUrlList(benchmark::State& state) {
  const bool allRoles = state.range(0) != 0;
  KxCustomUrlList list;
  for (int i = 0; i < 10000; ++i) {
    const KX_ROLE_ID role = allRoles ? static_cast<KX_ROLE_ID>(1 + i % 50) : 1;
    // Entry 3042 is path "/p3" on host 42, in role 43 when spread. As 1,000 is a multiple of 50,
    // all ten paths of a host fall into the same role.
    list.addUrl(KxUrl("http://" + Host(i % 1000) + "/p" + std::to_string(i / 1000)), role, 1901);
  }
  for (int i = 0; i < 500; ++i) {
    const KX_ROLE_ID role = allRoles ? static_cast<KX_ROLE_ID>(1 + i % 50) : 1;
    list.addRegEx("expr" + std::to_string(i) + "[0-9]+", role, 1902);
  }
  std::vector<KxUrl> urls;
  for (int i = 0; i < 1000; ++i) {
    urls.emplace_back(i % 2 ? "http://www." + Host(i) + "/p3/x" : "http://miss" + std::to_string(i) + ".test/a");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::vector<unsigned short> out;
    list.lookup(urls[i++ % urls.size()], allRoles ? 0 : 1, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CustomUrlList)->Arg(0)->Arg(1)->ArgNames({"role0over50"});

void BM_MTULookup(benchmark::State& state) {
  KxMTU mtu;
  KxMTU::mtuSets_t sets = Sets(1000, 10);
  mtu.Load(sets);
  // Holds the text of two terms from different sets, one of them the last of the 1,000 sets.
  const KxUrl url("http://www.example.test/some/path/w17t3/index.html?q=w999t0");
  for (auto _ : state) {
    std::vector<std::uint16_t> cats;
    mtu.Lookup(url, cats);
    benchmark::DoNotOptimize(cats.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MTULookup);

}  // namespace

BENCHMARK_MAIN();
