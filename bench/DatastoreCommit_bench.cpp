// One commit of N new objects (a change list: N add check-outs and one
// check-in) through each datastore plug-in, in process: libDbSqlite.so on a
// file and libDbBridge.so on the test PostgreSQL cluster.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BagKeys.h"
#include "ClearPassword.h"
#include "DynamicLibrary.h"
#include "PostgresCluster.h"
#include "SqlDatastore.h"

namespace {

using namespace kstr::PolicyBroker::PolicyDB;
// This is a function type, not a pointer type, and GetFunction() takes it as its template
// argument. The raw pointer such a function returns is owned by the caller, here Store::ds.
typedef IDatastore* CreateFunction(const kstr::PolicyBroker::utf8_string&, std::uint16_t);

// Members are destroyed in reverse order, so lib has to stay declared before ds: the datastore's
// code lives in the plug-in and must still be loaded while ds is deleted.
struct Store {
  std::unique_ptr<kstr::DynamicLibrary> lib;
  std::unique_ptr<IDatastore> ds;
  AuthToken token;
};

// A store with a logged-on user; empty `ds` (and `why`) when it cannot be made.
Store Open(bool postgres, std::string& why) {
  Store s;
  std::string host;
  std::uint16_t port = 0;
  if (postgres) {
    kxtest::PostgresCluster* cluster = kxtest::PostgresCluster::Shared();
    // No cluster is reported, not thrown: ds stays empty, which the benchmark turns into a skip
    // with this reason.
    if (cluster == nullptr) {
      why = kxtest::PostgresCluster::Why();
      return s;
    }
    cluster->ResetDatabase();
    host = cluster->Host();
    port = cluster->Port();
    s.lib = std::make_unique<kstr::DynamicLibrary>(DBBRIDGE_PLUGIN);
  } else {
    const char* dir = std::getenv("KX_BENCH_DIR");
    // For SQLite the host argument carries the file path and port stays 0. The library may call a
    // benchmark function several times in one process, with the same pid and so the same path,
    // hence the removal of the file before it is opened.
    host = (std::filesystem::path(dir ? dir : "/tmp") / ("commit_bench." + std::to_string(::getpid()) + ".db")).string();
    std::filesystem::remove(host);
    s.lib = std::make_unique<kstr::DynamicLibrary>(DBSQLITE_PLUGIN);
  }
  s.ds.reset(s.lib->GetFunction<CreateFunction>("CreateDatastore")(host, port));
  auto* admin = dynamic_cast<SqlDatastore*>(s.ds.get());
  admin->SetHashIterations(10);
  // The user has to exist before Logon(), whose token each later call on the store passes.
  admin->AddUser("bench", kstr::MakePassword("bench"));
  PropertyBag props;
  s.token = s.ds->Logon("bench", kstr::MakePassword("bench"), props);
  return s;
}

void BM_CommitObjects(benchmark::State& state) {
  std::string why;
  Store s = Open(state.range(0) == 1, why);
  if (!s.ds) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int count = static_cast<int>(state.range(1));
  // Counts on across iterations, so names do not repeat: with 10 objects, the second commit starts
  // at "object 11".
  std::uint32_t serial = 0;
  for (auto _ : state) {
    PropertyBag out;
    s.ds->AllocChangelist(s.token, s.ds->GetCurrentViewID(s.token), "bench", out);
    const ObjectID cl = out.Get(BagKeys::kChangelistID).GetUnit();
    CreateList creates;
    for (int i = 0; i < count; ++i) {
      AddResult r;
      s.ds->CheckOutForAdd(s.token, cl, 0, 54, 0, r);
      // The create record must carry the type and both IDs of its check-out, so that the check-in
      // refers to the object reserved under this change list.
      ObjectCreate c;
      c.m_Type = 54;
      c.m_ID = r.NewID;
      c.m_ExtID = r.ExtID;
      c.m_Props.Set("Name", kstr::Any::FromText("object " + std::to_string(++serial)));
      creates.push_back(c);
    }
    benchmark::DoNotOptimize(s.ds->Checkin(s.token, cl, creates, {}, {}));
    s.ds->FreeChangelist(s.token, cl);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CommitObjects)
    ->ArgNames({"postgres", "objects"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
