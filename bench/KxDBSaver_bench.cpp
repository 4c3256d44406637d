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
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxUTF8String.h"
#include "ResetPlatform.h"

using kstr::WebFilter::DBSaver::Category_wt;
using kstr::WebFilter::DBSaver::Protocol_wt;
using kstr::WebFilter::DBSaver::ProtocolCategory_wt;

namespace {

class QuietAlerting : public kxtest::Recording<KxAlertingServiceBase> {
 public:
  KxErrorCode RaiseAlert(const KxWString&, const KxWString&, const std::list<KxWString>&,
                         const std::list<KxWString>&) override {
    return 0;
  }
  KxErrorCode RaiseAlert(const KxWString&, const KxWString&, const std::list<KxWString>&) override { return 0; }
};

kstr::LocString Text(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

// The database lists of one save.
void FillSaver(KxDBSaver& saver, int scale, int dropCategories = 0) {
  const int categories = 150 / scale + 10;
  for (int i = 1; i <= categories; ++i) {
    if (i <= dropCategories) continue;
    Category_wt c;
    c.categoryNumber = static_cast<std::uint16_t>(i);
    c.categoryName = Text("Category " + std::to_string(i));
    c.initialDisp = static_cast<std::uint16_t>(i % 5);
    saver.GetCategoryRef().push_back(c);
  }
  const int groups = 30 / scale + 1, protocols = 500 / scale;
  for (int g = 0; g < groups; ++g) {
    ProtocolCategory_wt group;
    group.categoryNumber = static_cast<std::int16_t>(g + 10);
    group.categoryName = Text("Group " + std::to_string(g));
    saver.GetProtocolRef().categories.push_back(group);
  }
  for (int p = 0; p < protocols; ++p) {
    Protocol_wt protocol;
    protocol.protocolNumber = static_cast<std::int16_t>(100 + p);
    protocol.categoryNumber = static_cast<std::int16_t>(10 + p % groups);
    protocol.protocolName = Text("Protocol " + std::to_string(p));
    protocol.initialDisp = static_cast<std::uint16_t>(p % 2 ? 4 : 0);
    protocol.criteria.push_back({makeWideString("tcp " + std::to_string(1000 + p))});
    saver.GetProtocolRef().categories[static_cast<std::size_t>(p % groups)].protocols.push_back(protocol);
  }
  kstr::WebFilter::DBSaver::ValueClass_wt risky;
  risky.id = 1;
  risky.name = Text("Risky");
  risky.categories = {1, 2, 3};
  saver.GetRiskClassRef().push_back(risky);
  saver.GetSafeSearchRef() = {"en-US,Search", "fr-FR,Recherche"};
}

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
