/*
 * Exercises KxTimer in two ways. On manual time, a ManualTimer wrapped around the timer moves the
 * time, and the number of runs it returns is checked exactly. On the timer's own thread, a test
 * polls a run counter until it is high enough or five seconds have passed, so a timer that stalls
 * between runs fails the expectations instead of looping forever.
 */
#include "KxTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "FakeClock.h"
#include "KxCallback.h"
#include "KxCommException.h"
#include "KxTimeAndDate.h"
#include "LogCapture.h"
#include "ManualTimer.h"

namespace {

class Counter : public KxCallback {
 public:
  // The run is counted before the throw, so a failing callback still shows how often it was
  // called.
  void Execute() override {
    ++runs;
    if (throwIt) throw std::runtime_error("tick failed");
    if (deregisterFrom) deregisterFrom->DeregisterRequest(this);
  }
  // Atomic because the timer's thread increments it while the test's thread polls it.
  std::atomic<int> runs{0};
  // This and deregisterFrom are plain fields read during a run, so set them before registering the
  // callback.
  bool throwIt = false;
  KxTimer* deregisterFrom = nullptr;
};

TEST(KxTimerTest, ManualTimerFiresOnlyWhatIsDue) {
  KxTimer timer;
  kxtest::ManualTimer manual(timer);
  Counter periodic, once;
  timer.RegisterRequest(100, KxTimer::CONTINUOUS, periodic);
  timer.RegisterRequest(KxTimePeriod::FromMilliseconds(250), 0, KxTimer::ONE_TIME, &once);
  EXPECT_EQ(manual.FireDue(), 0);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod::FromMilliseconds(99)), 0);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod::FromMilliseconds(1)), 1);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod::FromMilliseconds(200)), 3);  // 200, 300 and the one-time at 250
  EXPECT_EQ(periodic.runs, 3);
  EXPECT_EQ(once.runs, 1);
  // The one-time request is gone after its run; the periodic one stays until it is deregistered.
  EXPECT_EQ(timer.Count(), 1u);
  EXPECT_EQ(timer.DeregisterRequest(&periodic), 0u);
  EXPECT_EQ(timer.DeregisterRequest(&periodic), ERR_CALLBACK_NOT_FOUND);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod::FromMilliseconds(1000)), 0);
}

TEST(KxTimerTest, ThrowingCallbackIsLoggedAndTheTimerKeepsRunning) {
  kxtest::LogCapture cap("CommFramework.KxTimer", kstr::diag::LV_DEBUG);
  KxTimer timer;
  Counter bad, good;
  bad.throwIt = true;
  timer.RegisterRequest(2, KxTimer::CONTINUOUS, bad);
  timer.RegisterRequest(2, KxTimer::CONTINUOUS, good);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((bad.runs < 3 || good.runs < 3) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(bad.runs, 3);
  EXPECT_GE(good.runs, 3);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Exception caught in a timer callback: tick failed"));
  // Both counters are declared after the timer and so destroyed before it; still registered, they
  // would leave it with dangling pointers.
  timer.DeregisterRequest(&bad);
  timer.DeregisterRequest(&good);
}

TEST(KxTimerTest, CallbackMayDeregisterItselfOnTheTimerThread) {
  KxTimer timer;
  Counter self;
  self.deregisterFrom = &timer;
  timer.RegisterRequest(1, KxTimer::CONTINUOUS, self);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (self.runs < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Twenty periods of 1 ms, enough for a wrongly kept request to run again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(self.runs, 1);  // did not deadlock, and was not scheduled again
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(KxTimerTest, OneTimeRequestAtAWallClockTime) {
  kxtest::FakeClock clock(1700000000);
  KxTimer timer;
  kxtest::ManualTimer manual(timer);
  Counter at;
  timer.RegisterOneTimeRequest(std::time_t(1700000060), at);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod(0, 0, 0, 59)), 0);
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod(0, 0, 0, 1)), 1);
  Counter later;
  // Advancing manual time leaves the fake clock at 1700000000, so the delay is 10 s, not 10 minus
  // the 60 already advanced.
  timer.RegisterOneTimeRequest(KxTimeAndDate(1700000010), later);  // ten seconds after the fixed "now"
  EXPECT_EQ(manual.AdvanceAndFire(KxTimePeriod(0, 0, 0, 10)), 1);
  Counter past;
  timer.RegisterOneTimeRequest(std::time_t(1600000000), past);  // passed: at once
  EXPECT_EQ(manual.FireDue(), 1);
}

}  // namespace
