/*
 * Drains a semaphore from one thread, lets a timed wait expire, then refills it and checks the
 * remaining count.
 */
#include "KxCountingSemaphore.h"

#include <gtest/gtest.h>

namespace {

TEST(KxCountingSemaphore, TakesUnitsUntilEmptyAndUnlockGivesBack) {
  KxCountingSemaphore sem(2);
  EXPECT_TRUE(sem.Wait(KxTimePeriod()));
  EXPECT_TRUE(sem.Wait(KxTimePeriod()));
  EXPECT_FALSE(sem.Wait(KxTimePeriod(0, 0, 0, 0, 10)));
  sem.Unlock(3);
  EXPECT_EQ(sem.GetCount(), 3);
  sem.Wait();
  EXPECT_EQ(sem.GetCount(), 2);
}

}  // namespace
