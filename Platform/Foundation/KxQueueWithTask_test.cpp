/*
 * Drives the queue on real pools: many producers, items arriving during a run, teardown with a run
 * still waiting, and pools that refuse work; the last test covers the exit hook instead. Counter
 * tasks drain and re-arm, while gate tasks hold a worker inside Run so that the test decides what
 * happens meanwhile. As runs start on another thread, WaitForRuns must come before any step that
 * relies on the worker being held.
 */
#include "KxQueueWithTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KxExit.h"
#include "KxQueuedThreadPool.h"

namespace {

using kstr::NVC::Base::KxQueuedThreadPool;

// Drains its queue like a pipeline task: pop all, count each item, re-arm.
class QueueWithTaskCounter : public KxRunnable {
 public:
  explicit QueueWithTaskCounter(KxQueueWithTask& queue, std::size_t items) : m_queue(queue), m_seen(items) {}
  void Run() override {
    // The count drops only near the end of Run, so a value above 1 means two runs were inside at
    // once.
    const int inRun = ++m_inRun;
    if (inRun > 1) m_overlap = true;
    std::deque<void*> batch;
    m_queue.Pop(batch);
    // The pointer carries a number from 1 up, not an address: item 1 counts in m_seen[0], so a
    // null item must not reach this task.
    for (void* item : batch) ++m_seen[reinterpret_cast<std::uintptr_t>(item) - 1];
    // Raised after the marks, so a test that sees the full total also sees every item marked.
    m_handled += batch.size();
    ++m_runs;
    --m_inRun;
    m_queue.SetCallbackTask(this);
  }
  KxQueueWithTask& m_queue;
  std::vector<std::atomic<int>> m_seen;
  std::atomic<std::size_t> m_handled{0};
  std::atomic<int> m_runs{0};
  std::atomic<int> m_inRun{0};
  std::atomic<bool> m_overlap{false};
};

bool QueueWithTaskWaitUntil(const std::function<bool()>& done) {
  // Gives up after 20000 waits of at least 1 ms, so no sooner than 20 seconds.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(KxQueueWithTaskTest, EightProducersEveryItemInExactlyOneRun) {
  constexpr std::size_t kItems = 100000;
  constexpr int kProducers = 8;
  // Four workers leave room for two runs to overlap if the queue allowed it; bound 0 keeps the
  // pool from refusing the runner as full.
  KxQueuedThreadPool pool(4, 1, 0);
  ASSERT_TRUE(pool.Start());
  KxQueueWithTask queue(pool);
  QueueWithTaskCounter task(queue, kItems);
  queue.SetCallbackTask(&task);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      // Producer p takes every eighth index, so the eight cover the range once without sharing:
      // producer 3 pushes 4, 12, 20 and so on.
      for (std::size_t i = p; i < kItems; i += kProducers) queue.Push(reinterpret_cast<void*>(i + 1));
    });
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(QueueWithTaskWaitUntil([&] { return task.m_handled == kItems; }));
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(1, task.m_seen[i].load()) << i;
  EXPECT_FALSE(task.m_overlap);
  EXPECT_EQ(0u, queue.Size());
}

// Blocks in its first run until released, to push items during a run.
class QueueWithTaskGate : public KxRunnable {
 public:
  explicit QueueWithTaskGate(KxQueueWithTask& queue, bool rearm) : m_queue(queue), m_rearm(rearm) {}
  void Run() override {
    std::deque<void*> batch;
    m_queue.Pop(batch);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Recorded before blocking, so WaitForRuns(n) can return while run n is still held.
    m_batches.push_back(batch.size());
    m_cv.notify_all();
    // m_release is never reset, so runs that start after Release pass straight through.
    m_cv.wait(lock, [this] { return m_release; });
    if (m_rearm) m_queue.SetCallbackTask(this);
  }
  void WaitForRuns(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_batches.size() >= n; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_release = true;
    m_cv.notify_all();
  }
  std::vector<std::size_t> Batches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batches;
  }
  KxQueueWithTask& m_queue;
  const bool m_rearm;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::size_t> m_batches;
  bool m_release = false;
};

TEST(KxQueueWithTaskTest, ItemsArrivingDuringARunGetAnotherRunOnlyWhenRearmed) {
  for (bool rearm : {true, false}) {
    SCOPED_TRACE(rearm);
    // No start workers: the first dispatch makes the thread.
    KxQueuedThreadPool pool(2, 0, 0);
    ASSERT_TRUE(pool.Start());
    KxQueueWithTask queue(pool);
    QueueWithTaskGate task(queue, rearm);
    queue.SetCallbackTask(&task);
    queue.Push(reinterpret_cast<void*>(1));
    task.WaitForRuns(1);
    // Run 1 has already popped its one item and is held, so these two wait together and form a
    // single batch of 2 in the next run.
    queue.Push(reinterpret_cast<void*>(2));
    queue.Push(reinterpret_cast<void*>(3));
    task.Release();
    if (rearm) {
      task.WaitForRuns(2);
      EXPECT_EQ((std::vector<std::size_t>{1, 2}), task.Batches());
    } else {
      // Leaves time for an unwanted second run to show itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(std::vector<std::size_t>{1}, task.Batches());
      EXPECT_EQ(2u, queue.Size());
      queue.SetCallbackTask(&task);  // armed later: runs for what waits
      task.WaitForRuns(2);
      EXPECT_EQ((std::vector<std::size_t>{1, 2}), task.Batches());
    }
    // Joins the workers while the task still exists; locals go in reverse order, so the task would
    // otherwise be destroyed first.
    pool.Stop();
  }
}

TEST(KxQueueWithTaskTest, DestroyedQueueWithdrawsItsWaitingRun) {
  KxQueuedThreadPool pool(1, 1, 0);
  ASSERT_TRUE(pool.Start());
  // Hold the only worker so the queue's run waits in the pool.
  KxQueueWithTask blocker(pool);
  QueueWithTaskGate hold(blocker, false);
  blocker.SetCallbackTask(&hold);
  blocker.Push(nullptr);
  hold.WaitForRuns(1);
  {
    auto queue = std::make_unique<KxQueueWithTask>(pool);
    auto task = std::make_unique<QueueWithTaskCounter>(*queue, 1);
    queue->SetCallbackTask(task.get());
    queue->Push(reinterpret_cast<void*>(1));
    // The only worker is inside hold, so the runner must still be waiting in the pool.
    EXPECT_EQ(1u, pool.GetQueueSize());
    queue.reset();  // before the task: the run must never start
    task.reset();
  }
  EXPECT_EQ(0u, pool.GetQueueSize());
  // Freed only after the entry is gone; a leftover one would now run on a destroyed queue.
  hold.Release();
  pool.Stop();
}

TEST(KxQueueWithTaskTest, StoppedOrUnstartedPoolRefusesWork) {
  KxQueuedThreadPool pool(2, 1, 1);
  KxQueueWithTask queue(pool);
  QueueWithTaskCounter task(queue, 1);
  EXPECT_NE(0, pool.QueueWork(&task));  // not started
  ASSERT_TRUE(pool.Start());
  pool.Stop();
  EXPECT_NE(0, pool.QueueWork(&task));
  EXPECT_FALSE(pool.Start());
  // An armed queue on a stopped pool keeps its items.
  queue.SetCallbackTask(&task);
  queue.Push(reinterpret_cast<void*>(1));
  EXPECT_EQ(1u, queue.Size());
}

TEST(KxQueueWithTaskTest, BoundedQueueRefusesWhenFull) {
  KxQueuedThreadPool pool(1, 1, 1);
  ASSERT_TRUE(pool.Start());
  KxQueueWithTask blocker(pool);
  QueueWithTaskGate hold(blocker, false);
  blocker.SetCallbackTask(&hold);
  blocker.Push(nullptr);
  // The blocker's runner fills the single waiting place until the worker takes it, so `a` can be
  // queued only after this.
  hold.WaitForRuns(1);
  QueueWithTaskCounter a(blocker, 1), b(blocker, 1);
  EXPECT_EQ(0, pool.QueueWork(&a));
  EXPECT_NE(0, pool.QueueWork(&b));
  // Taken out before the worker is released, so `a` never runs.
  EXPECT_TRUE(pool.Withdraw(&a));
  hold.Release();
  pool.Stop();  // the run ends before its task goes
}

int g_queueWithTaskExitStatus = -1;

TEST(KxQueueWithTaskTest, ExitGoesThroughTheInstalledHook) {
  // The hook only records the status and returns, which lets the test go on after Exit.
  kstr::ExitHook previous = kstr::SetExitHook([](int status) { g_queueWithTaskExitStatus = status; });
  kstr::Exit(7);
  EXPECT_EQ(7, g_queueWithTaskExitStatus);
  EXPECT_NE(nullptr, kstr::SetExitHook(previous));
}

}  // namespace
