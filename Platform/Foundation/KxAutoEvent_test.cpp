/*
 * Checks that a post is remembered once, can be withdrawn, and wakes another thread.
 */
#include "KxAutoEvent.h"

#include <gtest/gtest.h>

#include <thread>

#include "KxOS.h"

namespace {

TEST(KxAutoEvent, PostWithNobodyWaitingIsRememberedOnce) {
  KxAutoEvent event;
  event.Post();
  event.Post();  // posts do not add up
  EXPECT_TRUE(event.Wait(KxTimePeriod()));
  // The first Wait used up the one remembered post.
  EXPECT_FALSE(event.Wait(KxTimePeriod(0, 0, 0, 0, 10)));
  event.Post();
  event.Reset();
  EXPECT_FALSE(event.Wait(KxTimePeriod()));
}

TEST(KxAutoEvent, PostWakesAWaiterOnAnotherThread) {
  KxAutoEvent event;
  std::thread poster([&] {
    KxOS::Sleep(20);
    event.Post();
  });
  // Holds in either order, since a post made before this Wait begins is remembered.
  EXPECT_TRUE(event.Wait(KxTimePeriod(0, 0, 0, 5)));
  poster.join();
  EXPECT_FALSE(event.Wait(KxTimePeriod()));
}

}  // namespace
