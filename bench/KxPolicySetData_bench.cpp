// A full load of the live policy set over a synthetic model, alone and
// while reader threads call its accessors: the load's total time, and the
// longest stall a reader saw (the write section: lock wait and hold).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "KxConnectedBroker.h"
#include "KxPolicySetData.h"
#include "KxRoleAgent.h"
#include "KxServiceImpl.h"
#include "LogConfig.h"
#include "ScopedSingleton.h"
#include "SyntheticPolicyModel.h"

namespace {

// Accepts every cache-rule list.
class AcceptingConfiguration : public KxServiceImpl<KxPolicyConfigurationBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  int SetProtocolCacheRules(const ProtocolCacheRuleList_wt&) override { return 0; }
};

struct Model {
  explicit Model(const kxtest::PolicyModelSize& size) {
    kxtest::SeedSyntheticPolicyModel(fx, size);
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
  AcceptingConfiguration config;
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

}  // namespace

int main(int argc, char** argv) {
  kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
