// Reading every category of a view and committing many changed objects
// through the broker client over the in-process SQLite store.
#include <benchmark/benchmark.h>
#include "ClearPassword.h"

#include "ICustomizedUrl.h"
#include "IRole.h"
#include "IWebFiltering.h"
#include "Library.h"
#include "SqlDatastore.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

kstr::LocString En(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

struct Broker {
  explicit Broker(int categories) {
    store = PolicyDB::SqlDatastore::OpenSqlite(":memory:");
    store->SetHashIterations(10);
    store->AddUser("bench", kstr::MakePassword("bench"));
    const ReqDescriptor models[] = {{"OMMXE", 11, 11}};
    Library::Init(models, models + 1, true);
    Library::RegisterDatastore("bench", 1, store);
    ws = Library::CreateWorkspace("bench", 1, Identity("bench"), kstr::MakePassword("bench"), kstr::LangID());
    IViewPtr v = ws->CreateView();
    auto wf = AddWebFiltering(*v, En("wf"));
    auto role = wf->AddRootRole(En("Root"));
    for (int i = 1; i <= categories; ++i) role->AddCategory(nullptr, En("Category " + std::to_string(i)), i);
    v->Checkin();
  }
  ~Broker() {
    ws.reset();
    Library::UnregisterDatastore("bench", 1);
  }
  std::shared_ptr<PolicyDB::SqlDatastore> store;
  IWorkspacePtr ws;
};

// A fresh view each time: loading 2,000 categories from the store and walking them.
void BM_GetAllCategories(benchmark::State& state) {
  Broker broker(2000);
  for (auto _ : state) {
    IViewPtr v = broker.ws->CreateView();
    std::size_t n = 0;
    for (auto it = v->GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
      n += it.Current()->GetName().size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_GetAllCategories)->Unit(benchmark::kMillisecond);

// Check out and change 1,000 categories, then commit them in one check-in.
void BM_Commit1000Changed(benchmark::State& state) {
  Broker broker(1000);
  IViewPtr v = broker.ws->CreateView();
  std::uint16_t h = 0;
  for (auto _ : state) {
    ++h;
    for (auto it = v->GetAllObjects<ICategory>()->GetEditIterator(); !it.AtEnd(); it.Next()) {
      it.Current()->SetHierarchy(h);
    }
    v->Checkin();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Commit1000Changed)->Unit(benchmark::kMillisecond);

// Add `texts` texts to one new custom URL object, one call each; the view is
// reverted outside the timing.
void BM_AddStrings(benchmark::State& state) {
  const int texts = static_cast<int>(state.range(0));
  Broker broker(1);
  IViewPtr v = broker.ws->CreateView();
  std::vector<std::string> urls;
  for (int i = 0; i < texts; ++i) urls.push_back("http://host" + std::to_string(i) + ".example");
  for (auto _ : state) {
    auto role = v->GetAllObjects<IRole>()->GetIterator().Current();
    auto category = v->GetAllObjects<ICategory>()->GetIterator().Current();
    auto object = role->AddCustomizedUrl(*category);
    for (const std::string& u : urls) object->AddString(u);
    state.PauseTiming();
    v->Revert(0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * texts);
}
BENCHMARK(BM_AddStrings)->ArgName("texts")->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
