/*
 * Covers the real wait first, timed, posted and refused while asleep, then the seam that replaces
 * it, so an hour-long sleep ends on command. Results written by the sleeping thread are plain
 * locals, read only after join.
 */
#include "KxSleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SleepSeam.h"

namespace {

TEST(KxSleep, CompletesWokenByPostAndRefusesNewTimeWhileAsleep) {
  KxSleep timed(10);
  EXPECT_EQ(timed.Sleep(), KxSleep::SLEEP_COMPLETED);

  KxSleep sleeper;  // infinite
  EXPECT_EQ(sleeper.GetSleepTime(), KxSleep::INFINITE_SLEEP);
  KxSleep::Result result = KxSleep::SLEEP_ERROR;
  std::thread t([&] { result = sleeper.Sleep(); });
  while (!sleeper.IsSleeping()) std::this_thread::yield();
  // The thread is known to be asleep by now, so this call and the next are both refused at once.
  EXPECT_FALSE(sleeper.SetSleepTime(5));
  EXPECT_EQ(sleeper.Sleep(), KxSleep::SLEEP_ERROR);  // one sleeper at a time
  sleeper.Post();
  t.join();
  EXPECT_EQ(result, KxSleep::SLEEP_WOKE_UP);
  EXPECT_TRUE(sleeper.SetSleepTime(5));
  EXPECT_EQ(sleeper.GetSleepTime(), 5);
  EXPECT_EQ(sleeper.Sleep(), KxSleep::SLEEP_COMPLETED);  // the post was consumed

  sleeper.Post();  // kept for the next sleep
  EXPECT_EQ(sleeper.Sleep(), KxSleep::SLEEP_WOKE_UP);
}

TEST(KxSleep, SeamRecordsLengthsAndEndsSleepsOnlyWhenTold) {
  // Set up before the thread starts, because each Sleep looks up the hook once, at its beginning.
  kxtest::SleepSeam seam;
  KxSleep sleeper(3600000);
  KxSleep::Result first = KxSleep::SLEEP_ERROR, second = KxSleep::SLEEP_ERROR;
  std::thread t([&] {
    first = sleeper.Sleep();
    sleeper.SetSleepTime(KxSleep::INFINITE_SLEEP);
    second = sleeper.Sleep();
  });
  ASSERT_TRUE(seam.WaitForSleeps(1));
  EXPECT_TRUE(sleeper.IsSleeping());
  seam.Complete();
  ASSERT_TRUE(seam.WaitForSleeps(2));
  // The second sleep has no time limit, so the post is what ends it.
  sleeper.Post();
  t.join();
  EXPECT_EQ(first, KxSleep::SLEEP_COMPLETED);
  EXPECT_EQ(second, KxSleep::SLEEP_WOKE_UP);
  EXPECT_EQ(seam.Requested(), (std::vector<long>{3600000, KxSleep::INFINITE_SLEEP}));
}

}  // namespace
