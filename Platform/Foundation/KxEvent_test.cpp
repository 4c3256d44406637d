/*
 * Checks that waits on an event time out while it is unposted and succeed from the post until the
 * reset.
 */
#include "KxEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KxOS.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(KxEvent, TimedWaitTimesOutWhenNotPosted) {
  KxEvent event;
  const auto start = Clock::now();
  EXPECT_FALSE(event.Wait(KxTimePeriod(0, 0, 0, 0, 40)));
  // Measured on the steady clock, as the event's own wait is, so a change of the system time
  // cannot upset the bound.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_FALSE(event.wait(0));
  EXPECT_FALSE(event.Wait(KxTimePeriod()));  // zero only tests
}

TEST(KxEvent, PostReleasesWaitersAndStaysUntilReset) {
  KxEvent event;
  std::thread poster([&] {
    KxOS::Sleep(20);
    event.Post();
  });
  EXPECT_TRUE(event.Wait(KxTimePeriod(0, 0, 0, 5)));
  poster.join();
  EXPECT_TRUE(event.Posted());
  EXPECT_TRUE(event.wait(0));  // manual reset: still posted
  // Without the lasting post this unlimited wait would hang the test.
  event.Wait();
  event.Reset();
  EXPECT_FALSE(event.Posted());
  EXPECT_FALSE(event.wait(0));
}

}  // namespace
