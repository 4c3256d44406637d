// Directory agent pipeline: a task's queue on the queued pool, pushed by 1
// or 8 producers and drained by runs (items per second), and the LDIF
// storage task storing new records through its LDIF storage (stores per
// second).

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLDIFStorageTask.h"
#include "KxDSLDAPRecord.h"
#include "KxQueueWithTask.h"
#include "KxQueuedThreadPool.h"
#include "TempCwd.h"

namespace {

// The consumer side of BM_QueueWithTask: a run takes a batch from the queue, adds its size to the
// count and registers itself again. The items are just numbers in pointer form and must not be
// dereferenced.
class PipelineBenchDrain : public KxRunnable {
 public:
  explicit PipelineBenchDrain(KxQueueWithTask& queue) : m_queue(queue) {}
  void Run() override {
    std::deque<void*> batch;
    m_queue.Pop(batch);
    m_handled.fetch_add(batch.size());
    // Comes last, so that the batch is already counted when the task is registered for another
    // run.
    m_queue.SetCallbackTask(this);
  }
  KxQueueWithTask& m_queue;
  // Atomic because pool threads add to it while the benchmark thread polls it.
  std::atomic<std::size_t> m_handled{0};
};

void BM_QueueWithTask(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr std::size_t kItems = 100000;
  kstr::NVC::Base::KxQueuedThreadPool pool(4, 1, 1000000);
  pool.Start();
  KxQueueWithTask queue(pool);
  PipelineBenchDrain task(queue);
  // Registered before the first push, so that the queue has a task to run when items arrive.
  queue.SetCallbackTask(&task);
  std::size_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&queue, p, producers] {
        // Each producer takes every producers-th number from its own start, so 8 producers push
        // 12,500 items each with no overlap. The + 1 keeps item 0 from becoming a null pointer.
        for (std::size_t i = p; i < kItems; i += producers) queue.Push(reinterpret_cast<void*>(i + 1));
      });
    for (std::thread& t : threads) t.join();
    // The handled count is not reset between iterations, so the target grows with it: 100000, then
    // 200000. The iteration ends when the drain has caught up, not when the pushes are done.
    total += kItems;
    while (task.m_handled.load() < total) std::this_thread::yield();
  }
  pool.Stop();
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_QueueWithTask)->ArgName("producers")->Arg(1)->Arg(8)->UseRealTime();

void BM_LDIFStorageTaskStore(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kxtest::TempCwd cwd;
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.1"}}}});
  kxtest::WriteIni("das.ini", {{"DAS", {{"SnapshotDir", "./snapshots/"}, {"DiffDir", "./diffs/"}}}});
  KxDASIniParams params;
  params.ReadFileFromDisk("das.ini");
  KxDASConfig config(true);
  config.SetIniParams(&params);
  KxDASDSBackup::Initialize(params);
  kstr::NVC::Base::KxQueuedThreadPool pool(4, 1, 1000000);
  pool.Start();
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fetched anew in each iteration, because the storages are destroyed at the end of the
    // previous one.
    KxDASDSStorage& storage = KxDASDSStorage::GetStorage(config, "server1", "");
    storage.Open();
    std::vector<KxDSLDAPRecord*> records;
    // The records are made while the timer is paused, so the loop measures storing and not
    // building them.
    for (int i = 0; i < n; ++i) {
      KxDSLDAPRecord* r = storage.CreateNewRecord("server1");
      const std::string name = "user" + std::to_string(i);
      r->AddValue("dn", "CN=" + name + ",OU=Sales,DC=corp", false, true, false);
      r->AddValue("objectGUID", name + "-guid", false, true, false);
      r->AddValue("mail", name + "@corp.example", false, true, false);
      r->SetLDIFState(KxDSLDAPRecord::eAdd, nullptr);
      records.push_back(r);
    }
    state.ResumeTiming();
    {
      KxDASLDIFStorageTask task(storage, pool, nullptr);
      for (KxDSLDAPRecord* r : records) task.Push(r);
      // Waits for the pushed records before the task is finalized and leaves its block; both steps
      // are part of the measured time.
      storage.Wait();
      task.Finalize();
    }
    state.PauseTiming();
    storage.Close();
    // Dropping both storages lets the next iteration store the same names as new records again.
    KxDASLDIFStorage::Destroy();
    KxDASDSStorage::Destroy();
    stored += n;
    state.ResumeTiming();
  }
  // The pool is stopped before the backup instance is destroyed, so no pool thread is running by
  // then.
  pool.Stop();
  KxDASDSBackup::DestroyInstance();
  state.SetItemsProcessed(stored);
}
BENCHMARK(BM_LDIFStorageTaskStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
