/*
 * Checks the pool from outside with small runnables that count, block, throw or look at their
 * local data. Blocking tasks pin workers, so a test knows how many are busy before it looks at the
 * totals or offers more work. State reached by other threads is observed through events, atomics
 * and polling with a time limit. The later tests plug in their own factories to reach the workers
 * themselves.
 */
#include "KxThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KxAutoEvent.h"
#include "KxEvent.h"
#include "KxOS.h"
#include "KxPooledThread.h"

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
// Limits the event waits, so an event that isn't posted fails an assertion instead of hanging the
// test.
const KxTimePeriod kLong(0, 0, 0, 5);

// Kept outside the tasks so the counts outlive them, and atomic because workers write while the
// test thread reads.
struct Counters {
  std::atomic<int> runs{0};
  std::atomic<int> deleted{0};
};

class CountingTask : public KxRunnable {
 public:
  explicit CountingTask(Counters& c) : m_c(c) {}
  ~CountingTask() override { ++m_c.deleted; }
  void Run() override { ++m_c.runs; }

 private:
  Counters& m_c;
};

// Blocks in Run until released or stopped.
class BlockingTask : public KxRunnable {
 public:
  // started tells the test that a worker is really occupied. ran is set only after the release, so
  // it shows that Run got past its wait.
  void Run() override {
    started.Post();
    release.Wait();
    ran = true;
  }
  // Without this post, the pool's Stop would wait forever for a worker blocked in Run.
  void Stop() override {
    stopped = true;
    release.Post();
  }
  KxEvent started, release;
  std::atomic<bool> ran{false}, stopped{false};
};

// Polls `pred` for up to five seconds.
template <class P>
bool Eventually(P pred) {
  // 500 sleeps of 10 ms make up the five seconds; the call after the loop catches a change during
  // the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    KxOS::Sleep(10);
  }
  return pred();
}

TEST(KxThreadPool, RunsEveryTaskOnceAndDeletesIt) {
  Counters c;
  {
    KxThreadPool pool(4, 2, true, 5000, KxTimePeriod(0, 0, 1));
    EXPECT_EQ(pool.GetTotal(), 2);
    for (int i = 0; i < 200; ++i) {
      auto task = std::make_unique<CountingTask>(c);
      ASSERT_TRUE(pool.DoWork(task.get()));
      // Ownership is given up only after DoWork accepted the task, so a refused one is still freed
      // here. The worker may have deleted it by now; release only drops the pointer and doesn't
      // touch the object.
      task.release();
    }
    ASSERT_TRUE(Eventually([&] { return c.deleted == 200; }));
    EXPECT_LE(pool.GetTotal(), 4);
  }
  // Checked after the pool is gone, when its threads have been joined and no late run could change
  // the counts.
  EXPECT_EQ(c.runs, 200);
  EXPECT_EQ(c.deleted, 200);
}

// Four blocked tasks push the pool from one worker to its maximum of four. Once they are released,
// three may retire and the fourth must stay, because the total has reached the start size. An idle
// period of 0 has to end in the same state as 50 ms.
TEST(KxThreadPool, IdleWorkersRetireDownToTheStartSize) {
  for (int idleMs : {50, 0}) {
    SCOPED_TRACE(idleMs);
    // Declared before the pool, so they are destroyed after it: the pool doesn't delete them and
    // its workers may still be using them.
    BlockingTask tasks[4];
    Counters c;
    CountingTask task(c);
    KxThreadPool pool(4, 1, false, 0, KxTimePeriod::FromMilliseconds(idleMs));
    for (BlockingTask& t : tasks) ASSERT_TRUE(pool.DoWork(&t));
    for (BlockingTask& t : tasks) ASSERT_TRUE(t.started.Wait(kLong));
    EXPECT_EQ(pool.GetTotal(), 4);
    EXPECT_EQ(pool.GetIdle(), 0);
    for (BlockingTask& t : tasks) t.release.Post();
    EXPECT_TRUE(Eventually([&] { return pool.GetTotal() == 1 && pool.GetIdle() == 1; }))
        << "total " << pool.GetTotal() << " idle " << pool.GetIdle();
    // The kept worker still serves.
    ASSERT_TRUE(pool.DoWork(&task));
    EXPECT_TRUE(Eventually([&] { return c.runs == 1; }));
    pool.Stop();
  }
}

// Both workers are pinned, so the third runnable finds neither an idle worker nor room for a new
// one and is refused after 60 ms. Freeing one worker then lets the same runnable through, which
// shows that the refusal left it usable.
TEST(KxThreadPool, SaturatedPoolWaitsItsWaitTimeThenFails) {
  BlockingTask busy[2];
  Counters c;
  CountingTask refused(c);
  KxThreadPool pool(2, 0, false, 60, KxTimePeriod(0, 0, 1));
  for (BlockingTask& t : busy) ASSERT_TRUE(pool.DoWork(&t));
  for (BlockingTask& t : busy) ASSERT_TRUE(t.started.Wait(kLong));

  const auto start = SteadyClock::now();
  EXPECT_FALSE(pool.DoWork(&refused));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(60));
  EXPECT_EQ(c.runs, 0);
  EXPECT_EQ(c.deleted, 0) << "a refused runnable stays the caller's";

  busy[0].release.Post();
  ASSERT_TRUE(Eventually([&] { return pool.GetIdle() == 1; }));
  EXPECT_TRUE(pool.DoWork(&refused));
  EXPECT_TRUE(Eventually([&] { return c.runs == 1; }));
  busy[1].release.Post();
}

TEST(KxThreadPool, WaitingDoWorkGetsAWorkerThatComesFree) {
  BlockingTask busy;
  Counters c;
  CountingTask next(c);
  KxThreadPool pool(1, 1, false, 5000, KxTimePeriod(0, 0, 1));
  ASSERT_TRUE(pool.DoWork(&busy));
  ASSERT_TRUE(busy.started.Wait(kLong));
  // The delay gives DoWork time to be waiting already when the only worker comes free; 30 ms is
  // well within the pool's 5000.
  std::thread freer([&] {
    KxOS::Sleep(30);
    busy.release.Post();
  });
  EXPECT_TRUE(pool.DoWork(&next));
  freer.join();
  EXPECT_TRUE(Eventually([&] { return c.runs == 1; }));
}

TEST(KxThreadPool, StopStopsRunningWorkJoinsAndRefusesMore) {
  auto pool = std::make_unique<KxThreadPool>(2, 1, false, 0, KxTimePeriod(0, 0, 1));
  BlockingTask running;
  ASSERT_TRUE(pool->DoWork(&running));
  ASSERT_TRUE(running.started.Wait(kLong));
  pool->Stop();
  EXPECT_TRUE(running.stopped);
  // Run sets ran after its wait, so a Stop that returned without joining could be caught with it
  // still false.
  EXPECT_TRUE(running.ran) << "Stop returned before the worker ended";
  EXPECT_EQ(pool->GetTotal(), 0);
  Counters c;
  CountingTask late(c);
  EXPECT_FALSE(pool->DoWork(&late));
  pool->Stop();  // idempotent
  // The destructor calls Stop once more, on a pool that is already stopped and empty.
  pool.reset();
  EXPECT_EQ(c.deleted, 0);
}

class ThrowingTask : public KxRunnable {
 public:
  void Run() override { throw std::runtime_error("task failed"); }
};

// The pool holds a single worker, so the good task can't slip past on a second one while the bad
// task is failing.
TEST(KxThreadPool, ThrowingRunnableIsReportedAndTheWorkerGoesOn) {
  ThrowingTask bad;
  Counters c;
  CountingTask good(c);
  KxThreadPool pool(1, 1, false, 5000, KxTimePeriod(0, 0, 1));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.DoWork(&bad));
  ASSERT_TRUE(pool.DoWork(&good));
  // Stored rather than asserted, so the capture is ended even if the good task didn't run.
  const bool ran = Eventually([&] { return c.runs == 1; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(err.find("task failed"), std::string::npos) << err;
  EXPECT_EQ(pool.GetTotal(), 1);
}

// A worker with per-worker state handed to every runnable as local data, the
// way a derived factory supplies its own workers.
class DataWorker : public KxPooledThread {
 public:
  using KxPooledThread::KxPooledThread;
  // Ends the thread while m_state still exists; members are destroyed only after this body.
  ~DataWorker() override { Shutdown(); }
  void Run() override {
    while (!IsStopRequested()) {
      if (!Wait(-1)) continue;
      if (KxRunnable* work = GetWork()) {
        work->SetLocalData(&m_state);
        RunWork(work);
        ReleaseWork();
        // Comes after ReleaseWork because a worker listed as idle can be handed its next runnable
        // at once.
        ReportIdle();
      }
    }
    ReportEnd();
  }

 private:
  // Only the address matters: it tells one worker from another.
  int m_state = 0;
};

class DataFactory : public KxPooledThreadFactory {
 public:
  std::unique_ptr<KxPooledThread> GetPooledThread(KxThreadGroup& group, KxThreadPool* pool) override {
    return std::make_unique<DataWorker>(group, pool, GetTimeout());
  }
};

class SeeData : public KxRunnable {
 public:
  void Run() override {
    // Stored before the post, so a test that has waited for started can read it without a race.
    seen = GetLocalData();
    started.Post();
    release.Wait();
  }
  void* seen = nullptr;
  KxEvent started, release;
};

// Two pinned tasks must see two different addresses. Releasing only the first leaves its worker as
// the one that can take the third task, which must therefore see the first address again.
TEST(KxThreadPool, DerivedFactoryWorkersHandTheirOwnLocalData) {
  SeeData a, b, c;
  KxThreadPool pool(2, 2, false, 5000, KxTimePeriod(),
                    std::make_unique<DataFactory>().release());  // the pool owns it
  ASSERT_TRUE(pool.DoWork(&a));
  ASSERT_TRUE(pool.DoWork(&b));
  ASSERT_TRUE(a.started.Wait(kLong));
  ASSERT_TRUE(b.started.Wait(kLong));
  EXPECT_NE(a.seen, nullptr);
  EXPECT_NE(b.seen, nullptr);
  EXPECT_NE(a.seen, b.seen);
  a.release.Post();
  ASSERT_TRUE(pool.DoWork(&c));  // only a's worker is free
  ASSERT_TRUE(c.started.Wait(kLong));
  EXPECT_EQ(c.seen, a.seen);
  b.release.Post();
  c.release.Post();
  pool.Stop();
  EXPECT_EQ(pool.GetTotal(), 0);
}

// Records the worker it makes so a runnable can reach it.
class RecordingFactory : public KxPooledThreadFactory {
 public:
  std::unique_ptr<KxPooledThread> GetPooledThread(KxThreadGroup& group, KxThreadPool* pool) override {
    auto worker = KxPooledThreadFactory::GetPooledThread(group, pool);
    made = worker.get();
    return worker;
  }
  std::atomic<KxPooledThread*> made{nullptr};
};

// Its destructor calls into its own worker from another thread, the way a
// runnable's destructor reaching a server that lists the pool does. An
// empty GoToWork only takes the worker's lock and wakes it.
class CallsWorkerOnDelete : public KxRunnable {
 public:
  CallsWorkerOnDelete(KxPooledThread* worker, std::thread& caller, std::atomic<bool>& unlocked)
      : m_worker(worker), m_caller(caller), m_unlocked(unlocked) {}
  ~CallsWorkerOnDelete() override {
    // Shared with the thread because the wait below can time out; the event must then outlive this
    // destructor for the late post.
    auto done = std::make_shared<KxEvent>();
    // Copies the worker pointer instead of capturing this, since the runnable may be gone before
    // the thread runs on.
    m_caller = std::thread([w = m_worker, done] {
      w->GoToWork(nullptr, false);
      done->Post();
    });
    // If the worker held its lock while deleting, GoToWork would block, the wait would time out
    // and the flag would stay false.
    m_unlocked = done->Wait(kLong);
  }
  void Run() override {}

 private:
  KxPooledThread* m_worker;
  std::thread& m_caller;
  std::atomic<bool>& m_unlocked;
};

TEST(KxThreadPool, FinishedRunnableIsDeletedOutsideTheWorkersLock) {
  auto factory = std::make_unique<RecordingFactory>();
  RecordingFactory& f = *factory;
  KxThreadPool pool(1, 1, true, 5000, KxTimePeriod(), factory.release());  // the pool owns it
  // The start worker is made inside the pool's constructor, so the pointer is already recorded
  // here.
  ASSERT_NE(f.made.load(), nullptr);
  std::thread caller;
  std::atomic<bool> unlocked{false};
  auto task = std::make_unique<CallsWorkerOnDelete>(f.made, caller, unlocked);
  ASSERT_TRUE(pool.DoWork(task.get()));
  task.release();
  // DoWork took the worker off the idle list, so a count of 1 means it has reported back.
  ASSERT_TRUE(Eventually([&] { return pool.GetIdle() == 1; }));
  if (caller.joinable()) caller.join();
  EXPECT_TRUE(unlocked);
  pool.Stop();
}

}  // namespace
