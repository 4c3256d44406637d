// Role lookups (cache hits across threads, misses over many ranges and
// groups) and user-map hits, over a model in the in-process broker.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "KxConnectedBroker.h"
#include "KxPolicyAgent.h"
#include "KxRoleData.h"
#include "KxUserMap.h"
#include "ScopedSingleton.h"

namespace {

std::string Address(int i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// A model with `ranges` two-address ranges and one group member, connected
// and loaded into a role data object.
struct Model {
  explicit Model(int ranges) {
    fx.Root().SubRole("DA");
    kxtest::RoleBuilder da = fx.Role("DA");
    da.Precedence(2).Group("WinNT://corp/members");
    for (int i = 0; i < ranges; ++i) da.Network(Address(2 * i), Address(2 * i + 1));
    broker = std::make_unique<kxtest::ConnectedBroker>(fx);
    data = std::make_unique<KxRoleData>();
  }
  kxtest::BrokerFixture fx;
  std::unique_ptr<kxtest::ConnectedBroker> broker;
  KxPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot{&policy};
  std::unique_ptr<KxRoleData> data;
};

Model* s_hitModel = nullptr;

void BM_RoleLookupHit(benchmark::State& state) {
  if (state.thread_index() == 0) s_hitModel = new Model(16);
  const KxInetAddress address(Address(3 + state.thread_index()));
  const KxUser user(L"WinNT://corp/user" + std::to_wstring(state.thread_index()));
  for (auto _ : state) benchmark::DoNotOptimize(s_hitModel->data->lookup(address, user));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete s_hitModel;
    s_hitModel = nullptr;
  }
}
BENCHMARK(BM_RoleLookupHit)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Every lookup misses: five groups none of which is a member, and an address
// past every range (the whole range table is walked). Each iteration also
// drops its cache entry again (one write-locked erase).
void BM_RoleLookupMiss(benchmark::State& state) {
  Model model(static_cast<int>(state.range(0)));
  const KxUser user(L"WinNT://corp/outsider");
  std::vector<KxWString> groups;
  for (int g = 0; g < 5; ++g) groups.push_back(L"winnt://corp/other" + std::to_wstring(g));
  model.policy.SetCachedUserGroups(user.getPath(), groups);
  const KxInetAddress address("192.168.1.1");
  const KxPolicyDefs::cacheKey_t key(address, user.getPath());
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.data->lookup(address, user));
    model.data->clearCacheByRoleKey(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoleLookupMiss)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_UserMapGetHit(benchmark::State& state) {
  KxUserMap& map = KxUserMap::Itself();
  const KxInetAddress address(Address(100 + state.thread_index()));
  if (state.thread_index() == 0) {
    for (int i = 0; i < 64; ++i) map.Set(KxInetAddress(Address(100 + i)), L"WinNT://corp/user" + std::to_wstring(i));
  }
  KxWString name;
  for (auto _ : state) benchmark::DoNotOptimize(map.Get(address, name, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserMapGetHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
