/*
 * Checks the unit arithmetic of KxTimePeriod, including a negative span, and that time since the
 * epoch follows a fake clock instead of the real one.
 */
#include "KxTimePeriod.h"

#include <gtest/gtest.h>

#include "FakeClock.h"

namespace {

TEST(KxTimePeriod, FieldsAndConversions) {
  KxTimePeriod p(1, 2, 3, 4, 5, 6);
  // 86400 + 2 * 3600 + 3 * 60 + 4 = 93784; the 5 ms and 6 us are cut off.
  EXPECT_EQ(p.Seconds(), 93784u);
  EXPECT_EQ(p.MilliSeconds(), 93784005);
  timeval tv = KxTimePeriod(0, 0, 0, 2, 500).ToTimeval();
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_TRUE(KxTimePeriod().IsZero());
  EXPECT_EQ(KxTimePeriod(0, 0, 0, -1).Seconds(), 0xFFFFFFFFu);
  EXPECT_LT(KxTimePeriod(0, 0, 0, 1), KxTimePeriod(0, 0, 0, 2));
  EXPECT_EQ(KxTimePeriod(0, 0, 0, 3) - KxTimePeriod(0, 0, 0, 1), KxTimePeriod(0, 0, 0, 2));
}

TEST(KxTimePeriod, TimeSinceEpochReadsThePlatformClock) {
  kxtest::FakeClock clock(1000000);
  EXPECT_EQ(KxTimePeriod::GetTimeSinceEpoch().Seconds(), 1000000u);
  clock.Advance(KxTimePeriod(0, 0, 1));
  EXPECT_EQ(KxTimePeriod::GetTimeSinceEpoch().Seconds(), 1000060u);
}

}  // namespace
