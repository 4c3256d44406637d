#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "LogConfig.h"
#include "ProcessingJob.h"
#include "ResetPlatform.h"
#include "ThreadPool.h"
#include "WaitFor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// A latch tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

class FnTask : public Task<ProcessingJob> {
 public:
  explicit FnTask(std::function<void(ProcessingJob&)> fn) : m_fn(std::move(fn)) {}
  void Execute(ProcessingJob& job) override { m_fn(job); }

 private:
  std::function<void(ProcessingJob&)> m_fn;
};

ProcessingTaskPtr Make(std::function<void(ProcessingJob&)> fn) { return ProcessingTaskPtr(new FnTask(std::move(fn))); }

// Holds the monitor thread inside its "created new thread" log line while
// the gate is closed, so submissions pile up before it acts.
class MonitorHold : public diag::LogSink {
 public:
  MonitorHold() {
    diag::LogConfig::Instance().SetLevel("kstr.PolicyBroker.Service.MonitorJob", diag::LV_INFO);
    diag::LogConfig::Instance().AddSink(this);
  }
  ~MonitorHold() override {
    gate.Open();
    diag::LogConfig::Instance().RemoveSink(this);
  }
  void Write(const diag::LogRecord& record) override {
    if (record.text == "created new thread") gate.Pass();
  }
  Gate gate;
};

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override { Statistics::SetProcessingTimeoutForTests(0); }
  BackgroundTaskQueuePtr m_background{new TaskQueue<BackgroundJob>};
};

TEST_F(ThreadPoolTest, GrowthAndShrinkRules) {
  const struct {
    int active, total;
    bool more, fewer;
  } cases[] = {{0, 0, true, false}, {1, 1, true, false}, {0, 1, false, false},
               {0, 2, false, true}, {1, 2, false, true}, {2, 2, true, false}};
  for (const auto& c : cases) {
    Statistics s;
    for (int i = 0; i < c.total; ++i) s.RegisterProcessing(true);
    for (int i = 0; i < c.active; ++i) s.MarkProcessingActivity(true);
    EXPECT_EQ(c.more, s.NeedMoreThreads()) << c.active << "/" << c.total;
    EXPECT_EQ(c.fewer, s.NeedFewerThreads()) << c.active << "/" << c.total;
  }
  EXPECT_EQ(60000, Statistics().GetProcessingTimeout());
  // At the limit all busy: no growth, no shrinking; one idle: it may retire.
  Statistics capped(2);
  for (int i = 0; i < 2; ++i) capped.RegisterProcessing(true), capped.MarkProcessingActivity(true);
  EXPECT_FALSE(capped.NeedMoreThreads());
  EXPECT_TRUE(capped.AtWorkerLimit());
  EXPECT_FALSE(capped.NeedFewerThreads());
  capped.MarkProcessingActivity(false);
  EXPECT_FALSE(capped.AtWorkerLimit());
  EXPECT_TRUE(capped.NeedFewerThreads());
}

TEST_F(ThreadPoolTest, EverySubmissionWhileAllAreBusyAddsAWorker) {
  kxtest::LogCapture created("kstr.PolicyBroker.Service.MonitorJob", diag::LV_INFO);
  Gate work;
  {
    MonitorHold hold;
    ThreadPool pool(m_background);
    ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
    pool.Execute(Make([&](ProcessingJob&) { work.Pass(); }));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetActiveCount() == 1; }));
    for (int i = 0; i < 5; ++i) pool.Execute(Make([&](ProcessingJob&) { work.Pass(); }));
    hold.gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetActiveCount() == 6; }));
    // A worker starts before the monitor counts it, so the last one can be
    // busy before the total reaches 6.
    EXPECT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() >= 6; }));
    work.Open();
  }
  // The pool is gone, and with it every chance to create a worker. Besides
  // the five submissions, a worker that becomes busy while tasks still wait
  // asks for one more (so a kept-alive connection cannot starve a queued
  // one): up to five more while the held monitor lets the queue stand.
  std::size_t workers = 0;
  for (const std::string& line : created.Lines()) workers += line == "created new thread";
  EXPECT_GE(workers, 6u);
  EXPECT_LE(workers, 11u);
}

TEST_F(ThreadPoolTest, AtTheWorkerLimitTasksWaitAndTheLimitIsLogged) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.ThreadPool");
  Gate work;
  std::atomic<int> ran{0};
  ThreadPool pool(m_background, 2);
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
  for (std::uint32_t busy = 1; busy <= 2; ++busy) {
    pool.Execute(Make([&](ProcessingJob&) {
      work.Pass();
      ++ran;
    }));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetActiveCount() == busy; }));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == busy; }));
  }
  EXPECT_FALSE(log.Has(diag::LV_WARN, "Worker limit of 2 reached: tasks wait for a free worker"));
  for (int i = 0; i < 3; ++i) pool.Execute(Make([&](ProcessingJob&) { ++ran; }));
  EXPECT_EQ(1u, log.Records().size());
  EXPECT_TRUE(log.Has(diag::LV_WARN, "Worker limit of 2 reached: tasks wait for a free worker"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(2u, pool.GetStatistics().GetTotalCount());
  EXPECT_EQ(0, ran.load());
  work.Open();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 5; }));
  EXPECT_EQ(2u, pool.GetStatistics().GetTotalCount());
}

TEST_F(ThreadPoolTest, TasksQueuedBeforeDestructionStillRun) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(m_background);
    for (int i = 0; i < 50; ++i) {
      pool.Execute(Make([&](ProcessingJob&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      }));
    }
  }
  EXPECT_EQ(50, ran.load());
}

TEST_F(ThreadPoolTest, ThrowingTaskEndsItsWorkerAndALaterTaskGetsANewOne) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.ProcessingJob");
  ThreadPool pool(m_background);
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
  std::atomic<int> firstId{0}, secondId{0};
  pool.Execute(Make([&](ProcessingJob& job) {
    firstId = job.GetID();
    throw std::runtime_error("task failed");
  }));
  ASSERT_TRUE(WaitUntil([&] { return log.Has(diag::LV_ERROR, "std::runtime_error: task failed"); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 0; }));
  EXPECT_EQ(0u, pool.GetStatistics().GetActiveCount());
  pool.Execute(Make([&](ProcessingJob& job) { secondId = job.GetID(); }));
  ASSERT_TRUE(WaitUntil([&] { return secondId.load() != 0; }));
  EXPECT_EQ(1, firstId.load());
  EXPECT_GT(secondId.load(), firstId.load());
  EXPECT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
}

TEST_F(ThreadPoolTest, IdleWorkersRetireButNeverTheLast) {
  Statistics::SetProcessingTimeoutForTests(20);
  Gate work;
  ThreadPool pool(m_background);
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
  pool.Execute(Make([&](ProcessingJob&) { work.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetActiveCount() == 1; }));
  pool.Execute(Make([&](ProcessingJob&) { work.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetActiveCount() == 2; }));
  // The second worker can be busy before it is counted; a fall below two
  // must come from a retirement.
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 2; }));
  work.Open();
  // Two idle workers: at least one retires (both may, when their waits end together).
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() < 2; }));
  std::atomic<bool> ran{false};
  pool.Execute(Make([&](ProcessingJob&) { ran = true; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStatistics().GetTotalCount() == 1; }));
  // One registered worker waits out many idle periods and stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, pool.GetStatistics().GetTotalCount());
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
