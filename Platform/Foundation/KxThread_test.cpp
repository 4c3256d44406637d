/*
 * Exercises KxThread through three small subclasses: one that loops until stopped, one whose Run
 * throws, and one that deletes itself. The tests follow the other thread through a KxEvent with a
 * five-second limit or through WaitForThread, and check results only after that.
 */
#include "KxThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "BasicException.h"
#include "KxEvent.h"

namespace {

// Runs until stopped; records what it saw of its own thread.
class LoopThread : public KxThread {
 public:
  // Shutdown has to happen here: Run uses the members of this class, and they are gone by the time
  // the base destructor runs.
  ~LoopThread() override { Shutdown(); }
  void Run() override {
    ownInRun = IsOwnThread();
    runTid = ThisThreadTid();
    // Posted after both fields are written, so the test may read runTid, which is not atomic, once
    // its wait succeeds.
    started.Post();
    while (!stop) YieldThread();
  }
  void Stop() override { stop = true; }

  std::atomic<bool> stop{false};
  std::atomic<bool> ownInRun{false};
  KxOS::Thread_t runTid;
  KxEvent started;
};

TEST(KxThread, StartRunsOnItsOwnThreadAndShutdownStopsAndJoins) {
  LoopThread t;
  EXPECT_FALSE(t.HasBegunRunning());
  t.Start();
  ASSERT_TRUE(t.started.Wait(KxTimePeriod(0, 0, 0, 5)));
  EXPECT_TRUE(t.HasBegunRunning());
  EXPECT_TRUE(t.GetRunning());
  EXPECT_TRUE(t.ownInRun);
  EXPECT_FALSE(t.IsOwnThread());
  EXPECT_EQ(t.GetThreadTid(), t.runTid);
  EXPECT_NE(t.runTid, KxThread::ThisThreadTid());
  EXPECT_THROW(t.Start(), kstr::InvalidState);
  t.Shutdown();
  EXPECT_FALSE(t.GetRunning());
  EXPECT_TRUE(t.HasBegunRunning());
  KxThread::WaitForThread(&t);  // ended already: returns at once
}

class Thrower : public KxThread {
 public:
  ~Thrower() override { Shutdown(); }
  void Run() override { throw std::runtime_error("boom in run"); }
};

TEST(KxThread, ExceptionLeavingRunIsCaughtAndReported) {
  Thrower t;
  testing::internal::CaptureStderr();
  t.Start();
  // Waiting before the capture is read lets the report from the thread get into it.
  KxThread::WaitForThread(&t);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom in run"), std::string::npos) << err;
  EXPECT_FALSE(t.GetRunning());
}

class SelfDestroying : public KxThread {
 public:
  SelfDestroying(KxEvent& gone) : KxThread(KxThreadGroup::GetDefaultThreadGroup(), true), m_gone(gone) {}
  // Posted by the destructor, so the test's wait proves deletion and not merely the end of Run.
  ~SelfDestroying() override { m_gone.Post(); }
  void Run() override {}

 private:
  KxEvent& m_gone;
};

TEST(KxThread, DestroySelfWhenFinishedDeletesTheObject) {
  KxEvent gone;
  auto t = std::make_unique<SelfDestroying>(gone);
  EXPECT_TRUE(t->GetDestroySelfWhenFinished());
  // Ownership is given up before Start, because the object may be deleted at any moment afterwards
  // and a unique_ptr still holding it would delete it twice.
  t.release()->Start();  // the thread owns itself from here
  EXPECT_TRUE(gone.Wait(KxTimePeriod(0, 0, 0, 5)));
}

}  // namespace
