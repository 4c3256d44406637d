// A full load of the live policy set over a synthetic model, alone and
// while reader threads call its accessors: the load's total time, and the
// longest stall a reader saw (the write section: lock wait and hold).
// Then the queries on a loaded set: the policy names of an address among
// many ranges, and the combined web policy of a user on a cache miss and on
// a hit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeService.h"
#include "KxConnectedBroker.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxPolicySetData.h"
#include "KxRoleAgent.h"
#include "LogConfig.h"
#include "ScopedSingleton.h"
#include "SyntheticPolicyModel.h"

namespace {

struct Model {
  // `extra` adds to the seed before it is committed.
  explicit Model(const kxtest::PolicyModelSize& size, void (*extra)(kxtest::BrokerFixture&) = nullptr) {
    kxtest::SeedSyntheticPolicyModel(fx, size);
    if (extra) extra(fx);
    broker = std::make_unique<kxtest::ConnectedBroker>(fx);
    roles = std::make_unique<KxRoleAgent>();
    slot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(roles.get());
    set = std::make_unique<KxPolicySetData>();
  }
  ~Model() {
    set.reset();
    slot.reset();
    roles.reset();
    broker.reset();
  }
  kxtest::AcceptingPolicyConfiguration config;
  kxtest::FakeService<KxPolicyConfigurationBase> service{&config};
  kxtest::BrokerFixture fx;
  std::unique_ptr<kxtest::ConnectedBroker> broker;
  std::unique_ptr<KxRoleAgent> roles;
  std::unique_ptr<kxtest::ScopedSingleton<KxRoleAgent>> slot;
  std::unique_ptr<KxPolicySetData> set;
};

kxtest::PolicyModelSize SizeOf(const benchmark::State& state) {
  kxtest::PolicyModelSize size;
  size.roles = static_cast<int>(state.range(0));
  size.policiesPerRole = static_cast<int>(state.range(1));
  size.periodsPerPolicy = 4;
  size.assignments = static_cast<int>(state.range(2));
  size.ranges = static_cast<int>(state.range(3));
  return size;
}

void BM_PolicyLoad(benchmark::State& state) {
  Model model(SizeOf(state));
  for (auto _ : state) model.set->Load();
}

// Readers call accessors throughout; the counter is the longest single call
// (in microseconds) they saw while the loads ran.
void BM_PolicyLoadWithReaders(benchmark::State& state) {
  Model model(SizeOf(state));
  std::atomic<bool> stop{false};
  std::atomic<long> worst{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.set->GetContinueTimeout());
        benchmark::DoNotOptimize(model.set->IsUserPolicyDefined());
        benchmark::DoNotOptimize(model.set->GetHTTPProtocolId());
        const long us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        long seen = worst.load();
        while (us > seen && !worst.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  for (auto _ : state) model.set->Load();
  stop = true;
  for (std::thread& t : readers) t.join();
  state.counters["reader_max_us"] = static_cast<double>(worst.load());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({2, 2, 10, 4})->Args({50, 100, 10000, 2000})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_PolicyLoad)->Apply(Sizes);
BENCHMARK(BM_PolicyLoadWithReaders)->Apply(Sizes);


// An address outside every range, so the walk visits all of them; arg 1 is
// the precedence switch.
void BM_PolicyNames(benchmark::State& state) {
  kxtest::PolicyModelSize size;
  size.ranges = static_cast<int>(state.range(0));
  KxPolicyAgent agent;  // the group step asks it for the user's groups
  kxtest::ScopedSingleton<KxPolicyAgent> slot(&agent);
  Model model(size);
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(state.range(1) != 0);
  const KxUser user(KxWString(L"WinNT://corp/user1"));
  const KxInetAddress address(std::string("172.16.0.1"));
  KxWString names;
  for (auto _ : state) {
    model.set->GetPolicyNames(user, address, 1, names, nullptr);
    benchmark::DoNotOptimize(names);
  }
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(false);
}
BENCHMARK(BM_PolicyNames)->Args({4, 0})->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMicrosecond);

// A user of Role0 with a policy of its own, an address policy, two groups
// with policies, a domain policy and the role's Default policy.
void SeedBenchUser(kxtest::BrokerFixture& fx) {
  fx.Role("Role0")
      .User("WinNT://corp/bench")
      .PolicyRule("Policy1")
      .Network("10.200.0.1", "10.200.0.1")
      .PolicyRule("Policy1")
      .Domain("WinNT://corp")
      .PolicyRule("Policy2");
}

struct QueryModel {
  QueryModel() : model(Size(), &SeedBenchUser) {
    agent.SetCachedUserGroups(L"WinNT://corp/bench", {L"winnt://corp/group0", L"winnt://corp/group2"});
  }
  static kxtest::PolicyModelSize Size() {
    kxtest::PolicyModelSize size;
    size.policiesPerRole = 4;
    return size;
  }
  KxPolicyAgent agent;
  kxtest::ScopedSingleton<KxPolicyAgent> slot{&agent};
  Model model;
};
std::unique_ptr<QueryModel> s_query;

// On a miss every iteration first empties the caches as a load does (under
// the write lock); with several threads one thread's build may serve
// another's request.
void CreatePolicyLoop(benchmark::State& state, bool miss) {
  if (state.thread_index() == 0) s_query = std::make_unique<QueryModel>();
  const KxUser user(KxWString(L"WinNT://corp/bench"));
  const KxInetAddress address(std::string("10.200.0.1"));
  for (auto _ : state) {
    if (miss) s_query->model.set->ClearCachesForTests();
    benchmark::DoNotOptimize(s_query->model.set->CreatePolicy(user, address, nullptr, false));
  }
  if (state.thread_index() == 0) s_query.reset();
}
void BM_CreatePolicyMiss(benchmark::State& state) { CreatePolicyLoop(state, true); }
void BM_CreatePolicyHit(benchmark::State& state) { CreatePolicyLoop(state, false); }
BENCHMARK(BM_CreatePolicyMiss)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreatePolicyHit)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
