// Tunnelled-protocol lookups over 200 user-agent entries, and keyword
// searches over 500 keywords in 5 roles (every search of every thread runs
// under the keyword list's one lock), over models in the in-process broker.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "IProtocolCriterion.h"
#include "IWebFiltering.h"
#include "KxBenchKeywords.h"
#include "KxConnectedBroker.h"
#include "KxKeywordList.h"
#include "KxServiceTestSupport.h"
#include "KxTunneledMap.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

std::string Padded(int i) {
  std::string s = std::to_string(i);
  return std::string(3 - s.size(), '0') + s;
}

// 200 protocols, each with one user-agent entry "agent-NNN" anywhere in the
// first 200 bytes.
struct TunnelModel {
  TunnelModel() {
    fx.Root().ProtocolGroup(1, "Tunnels");
    fx.SeedMinimalModel();
    fx.Commit([](IView& view) {
      refcnt_ptr<IRole> root = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
      refcnt_ptr<IProtocolGroup> group = view.GetAllObjects<IProtocolGroup>()->GetIterator().Current();
      for (int i = 0; i < 200; ++i) {
        refcnt_ptr<IProtocol> p = AddProtocol(*root, static_cast<std::int16_t>(100 + i), "p" + Padded(i), group.get());
        const std::string text = "3 1 X\n1 any any -> any any\n1 header[0-199]=<User-Agent agent-" + Padded(i) + ">";
        AddProtocolCriterion(*p, std::vector<unsigned char>(text.begin(), text.end()));
      }
    });
    broker = std::make_unique<kxtest::ConnectedBroker>(fx);
    map = std::make_unique<KxTunneledMap>();
  }
  kxtest::BrokerFixture fx;
  kxtest::FakePolicyService policy;
  kxtest::FakeService<KxPolicyServiceBase> policyService{&policy};
  std::unique_ptr<kxtest::ConnectedBroker> broker;
  std::unique_ptr<KxTunneledMap> map;
};

TunnelModel* s_tunnels = nullptr;

// range(0): 1 for a match on the last entry, 0 for no match.
void BM_TunneledUserAgent(benchmark::State& state) {
  if (state.thread_index() == 0) s_tunnels = new TunnelModel();
  std::string agent(190, 'x');
  agent += state.range(0) ? "agent-199" : "agent-zzz";
  agent += "!";
  for (auto _ : state) benchmark::DoNotOptimize(s_tunnels->map->GetProtocolIDFromUserAgent(agent));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete s_tunnels;
    s_tunnels = nullptr;
  }
}
BENCHMARK(BM_TunneledUserAgent)->ArgName("late")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

// 5 sub-roles with 100 keywords each, in 10 categories; both switches on.
struct KeywordModel {
  KeywordModel() {
    kxbench::SeedBenchKeywords(fx);
    broker = std::make_unique<kxtest::ConnectedBroker>(fx);
    list = std::make_unique<KxKeywordList>();
  }
  kxtest::BrokerFixture fx;
  std::unique_ptr<kxtest::ConnectedBroker> broker;
  std::unique_ptr<KxKeywordList> list;
};

KeywordModel* s_keywords = nullptr;

// A URL that no keyword matches: every expression of every role is searched.
void BM_KeywordFindMatches(benchmark::State& state) {
  if (state.thread_index() == 0) s_keywords = new KeywordModel();
  const std::string url = "http://www.example.test/some/path/page.html?q=nothing+to+find&lang=en";
  std::map<unsigned short, KxRegExRef> found;
  for (auto _ : state) benchmark::DoNotOptimize(s_keywords->list->findMatches(url, 0, found));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete s_keywords;
    s_keywords = nullptr;
  }
}
BENCHMARK(BM_KeywordFindMatches)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
