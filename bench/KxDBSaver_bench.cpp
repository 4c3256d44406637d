// The database saver over the in-process broker: a full save into an empty
// broker, a second save of the same data that finds nothing to write, and
// the deletion of 10 categories each referred to by many keywords and
// unfiltered URLs (one reference walk per kind and category).
// The argument divides the sizes (1: 150 categories, 50 sub-roles, 500
// protocols in 30 groups, 10,000 keywords and unfiltered URLs; 100 is the
// smoke run's).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "KxAlertingServiceBase.h"
#include "KxConnectedBroker.h"
#include "KxDBSaver.h"
#include "KxDBSaverBenchData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxUTF8String.h"
#include "ResetPlatform.h"

using kxsaverbench::FillSaver;
using kxsaverbench::QuietAlerting;

namespace {

// A broker with a root role, a main role with sub-roles, each with a
// template and a set; `references` keywords and unfiltered URLs (half each)
// spread over the first 10 categories when those exist.
struct SaverBroker {
  SaverBroker(int scale, int references, bool withCategories) {
    kxtest::ResetPlatform();
    fx.Root().CategorySetTemplate("Root template").CategorySet("Root set").ProtocolSetTemplate("Root protocols")
        .ProtocolSet("Root protocol set");
    fx.Role("Super Administrator").CategorySetTemplate("SA template").CategorySet("SA set");
    for (int r = 0; r < 50 / scale; ++r) {
      const std::string name = "Sub " + std::to_string(r);
      fx.Role("Super Administrator").SubRole(name);
      fx.Role(name).CategorySetTemplate(name + " template").CategorySet(name + " set");
    }
    if (withCategories) {
      for (int i = 1; i <= 150 / scale + 10; ++i) fx.Root().Category(i, "Category " + std::to_string(i));
      for (int k = 0; k < references; ++k) {
        const int category = 1 + k % 10;
        if (k % 2) {
          fx.Role("Super Administrator").Keyword(category);
        } else {
          fx.Role("Super Administrator").UnfilteredUrl(category, "u" + std::to_string(k) + ".test");
        }
      }
    }
    broker = std::make_unique<kxtest::ConnectedBroker>(fx);
  }
  ~SaverBroker() {
    broker.reset();
    KxQRMSvrIniParameters::restoreDefaults();
  }

  kxtest::BrokerFixture fx;
  QuietAlerting alerting;
  kxtest::FakeService<KxAlertingServiceBase> alertingService{&alerting};
  std::unique_ptr<kxtest::ConnectedBroker> broker;
};

void BM_FullSaveIntoEmptyBroker(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto broker = std::make_unique<SaverBroker>(scale, 0, false);
    KxDBSaver saver;
    FillSaver(saver, scale);
    state.ResumeTiming();
    saver.Save(2);
    state.PauseTiming();
    broker.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullSaveIntoEmptyBroker)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondSaveFindsNothing(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  SaverBroker broker(scale, 10000 / scale, true);
  {
    KxDBSaver first;
    FillSaver(first, scale);
    first.Save(2);
  }
  KxQRMSvrIniParameters::setUseGlobalVersion(false);
  for (auto _ : state) {
    KxDBSaver saver;
    FillSaver(saver, scale);
    saver.Save(2);
  }
}
BENCHMARK(BM_SecondSaveFindsNothing)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteReferencedCategories(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto broker = std::make_unique<SaverBroker>(scale, 10000 / scale, true);
    KxDBSaver saver;
    FillSaver(saver, scale, 10);
    state.ResumeTiming();
    saver.SaveCategories(2);
    state.PauseTiming();
    broker.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteReferencedCategories)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
