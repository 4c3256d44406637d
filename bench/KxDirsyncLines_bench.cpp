// Directory agent assembly lines: a generated directory's groups and then
// users, as the query layer delivers them, through the full chains (filter
// engine, group users, comparator, LDIF storage) of one server, with the
// pool of MaxThreads + 1 threads (records per second, the peak resident
// memory, and the share of the feeding thread's item-list conversion);
// the GUID formatting alone; and the group users task's inclusion test
// against 1, 20 and 100 include contexts.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryFixture.h"
#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASDirSvcWork.h"
#include "KxDASGroupUsersTask.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPForest.h"
#include "KxDASLDIFStorage.h"
#include "KxDASScheduler.h"
#include "KxHashTableStorage.h"
#include "KxQueuedThreadPool.h"
#include "Query.h"
#include "TempCwd.h"

namespace {

typedef kstr::AuthHelper::Query Query;

// A UID-mode configuration with one server "srv" over the generated
// directory's include contexts.
struct LinesBenchSetup {
  // Writes the configuration files first, since the parameters and the configuration are read from
  // them, then sets up the backup instance and builds the scheduler on both.
  explicit LinesBenchSetup(int maxThreads) {
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.1"}}}});
    kxtest::WriteIni("das.ini", {{"DAS",
                                  {{"SnapshotDir", "./snapshots/"},
                                   {"DiffDir", "./diffs/"},
                                   {"MaxThreads", std::to_string(maxThreads)},
                                   {"SupportUIDService", "1"}}},
                                 {"UIDService", {}},
                                 {"LDAP", {{"Type", "2"}, {"EmailAddressAttr", "mail"}}}});
    // The order of the contexts matters: BM_LinesThroughput pairs its item lists with them by
    // index, Sales first and Engineering second.
    kxtest::WriteFile("das.json",
                      R"({"ldap_forest": [{"server_name": "srv", "forest_context": [)"
                      R"({"ContextName": "ou=Sales,dc=corp,dc=example", "ForestLevel": 1},)"
                      R"({"ContextName": "ou=Engineering,dc=corp,dc=example", "ForestLevel": 2}]}]})");
    params = std::make_unique<KxDASIniParams>();
    params->ReadFileFromDisk("das.ini");
    config.SetIniParams(params.get());
    config.UpdateConfiguration(false);
    KxDASDSBackup::Initialize(*params);
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
    scheduler->UpdateFieldNames(false);
  }
  // The scheduler goes first because it was built on config and params, which are still alive
  // here. The shared storages and the backup instance are then destroyed, so that the next setup
  // in this process starts without their contents.
  ~LinesBenchSetup() {
    scheduler.reset();
    KxDASLDIFStorage::Destroy();
    KxDASDSStorage::Destroy();
    KxHashTableStorage::DestroyAll();
    KxDASDSBackup::DestroyInstance();
  }
  // Declared first, so the temporary directory is entered before any file is written and left
  // after the other members are gone. In the same way params outlives config, which was given a
  // plain pointer to it.
  kxtest::TempCwd cwd;
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
  std::unique_ptr<KxDASScheduler> scheduler;
};

std::vector<std::string> Items(const std::vector<kxtest::FixtureEntry>& entries, const std::string& base,
                               const char* objectClass) {
  return kxtest::ItemsBelow(entries, base, false, objectClass, Query::c_strAttribute, Query::c_strValue,
                            Query::c_strUnicodeValue);
}

// Each iteration builds a fresh setup, pool and job, and the measured work runs as a test body
// inside job.Run(). The body sends the group lists and then the user lists through a line of their
// own and waits for the storage after each pass.
void BM_LinesThroughput(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int groups = static_cast<int>(state.range(1));
  const int maxThreads = static_cast<int>(state.range(2));
  const auto entries = kxtest::GenerateDirectory(users, groups, 7);
  std::vector<std::vector<std::string>> groupLists, userLists;
  // Must name the same units in the same order as the forest contexts in das.json.
  for (const char* ou : {"ou=Sales,dc=corp,dc=example", "ou=Engineering,dc=corp,dc=example"}) {
    groupLists.push_back(Items(entries, ou, "group"));
    userLists.push_back(Items(entries, ou, "user"));
  }
  std::int64_t records = 0;
  double feeding = 0, total = 0;
  for (auto _ : state) {
    // The timer calls pair up across the lambda: paused here, resumed when the body starts, paused
    // at its end and resumed after teardown, so setup and cleanup are not counted.
    state.PauseTiming();
    {
      LinesBenchSetup setup(maxThreads);
      // One thread more than the configured maximum: 6 gives 7 threads.
      kstr::NVC::Base::KxQueuedThreadPool pool(maxThreads + 1, maxThreads + 1, 1000000);
      pool.Start();
      KxDASDirSvcWork job(*setup.scheduler);
      job.SetThreadPool(&pool);
      KxDASLDAPForest* forest = setup.config.GetForest("srv");
      // The body captures locals by reference, so it has to be cleared after Run(), before they go
      // out of scope.
      KxDASDirSvc::SetTestBody([&](KxDASDirSvc&) {
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::chrono::duration<double> fed{0};
        for (bool groupPass : {true, false}) {
          // Groups get a storage of their own through the "_grp" suffix, apart from the users'
          // storage.
          KxDASDSStorage& storage = KxDASDSStorage::GetStorage(setup.config, "srv", groupPass ? "_grp" : "");
          storage.Open();
          std::unique_ptr<KxDASDirSvcWork::DirSvcAssemblyLine_t> line;
          if (groupPass)
            line = std::make_unique<KxDASDirSvcWork::GroupDirSvcAssemblyLine_t>(job, pool, storage);
          else
            line = std::make_unique<KxDASDirSvcWork::UserDirSvcAssemblyLine_t>(job, pool, storage);
          line->SetServerName("srv");
          line->GroupUsersTask()->SetContexts(&forest->Contexts(), &forest->ExcludedContexts(),
                                              &forest->ExcludedContextsGroup(), false);
          const auto& lists = groupPass ? groupLists : userLists;
          for (std::size_t c = 0; c < lists.size(); ++c) {
            // The item list doesn't say which context it came from, so the line is told before
            // Notify.
            line->SetCurrentContext(forest->Contexts()[c]);
            // A fresh copy for Notify, made before feedStart: the copying counts towards the total
            // time but not towards the feeding time.
            StringList_t list(lists[c].begin(), lists[c].end());
            const auto feedStart = std::chrono::steady_clock::now();
            line->Notify(list);
            fed += std::chrono::steady_clock::now() - feedStart;
          }
          // Records may still be in work on the pool when Notify returns, so the wait comes before
          // the count is read and the storage closed.
          job.WaitFor(storage);
          records += line->GetRecordsProcessed();
          storage.Close();
          line->Finalize();
        }
        feeding += fed.count();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
      });
      job.Run();
      KxDASDirSvc::SetTestBody(nullptr);
      // Stopped while the job and the setup still exist, as pool threads may use both.
      pool.Stop();
    }
    state.ResumeTiming();
  }
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.SetItemsProcessed(records);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The feeding thread's time in Notify over the whole body time: 2 s of 8 s gives 0.25. Zero
  // stands in when no body time was measured.
  state.counters["conversion_share"] = total > 0 ? feeding / total : 0;
}
// The peak memory is that of the process so far, so the small case runs first; the last case can't
// show less than the one before it.
BENCHMARK(BM_LinesThroughput)
    ->ArgNames({"users", "groups", "threads"})
    ->Args({1000, 100, 1})
    ->Args({100000, 10000, 6})
    ->Args({100000, 10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_FormatGUID(benchmark::State& state) {
  std::string bytes;
  // Sixteen bytes from 0x00 over 0x11 to 0xFF (15 * 17 = 255), so both low and high byte values
  // are formatted.
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i * 17);
  for (auto _ : state) benchmark::DoNotOptimize(KxDASDirSvcWork::FormatGUID(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatGUID);

void BM_IsIncluded(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LinesBenchSetup setup(1);
  kstr::NVC::Base::KxQueuedThreadPool pool(1, 1, 0);
  pool.Start();
  KxDASDSStorage& storage = KxDASDSStorage::GetStorage(setup.config, "srv", "");
  // Owns the contexts, while the list given to the task holds plain pointers; it therefore has to
  // outlive the task.
  std::vector<std::unique_ptr<KxDASContext>> owned;
  KxDASLDAPForest::ContextList_t contexts;
  for (int i = 0; i < n; ++i) {
    owned.push_back(std::make_unique<KxDASContext>("ou=Unit" + std::to_string(i) + ",ou=Region,dc=corp,dc=example",
                                                   SCOPE_SUBTREE, SCOPE_SUBTREE, true, i + 1));
    contexts.push_back(owned.back().get());
  }
  {
    // The task lives in an inner block so that it is gone before the pool stops.
    KxDASGroupUsersTask task(storage, pool, nullptr);
    task.SetContexts(&contexts, nullptr, nullptr, false);
    // Six components, below the last context: every context is tried.
    const std::string dn = "cn=someone,ou=Team,ou=Unit" + std::to_string(n - 1) + ",ou=Region,dc=corp,dc=example";
    for (auto _ : state) {
      const KxDASContext* found = nullptr;
      benchmark::DoNotOptimize(task.IsIncluded(dn, true, &found));
    }
  }
  pool.Stop();
  state.SetItemsProcessed(state.iterations());
}
// The argument must be at least 1, since the name looked up is built from n - 1: 20 contexts give
// ou=Unit19.
BENCHMARK(BM_IsIncluded)->ArgName("contexts")->Arg(1)->Arg(20)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
