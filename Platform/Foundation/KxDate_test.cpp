#include "KxDate.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "KxTime.h"
#include "ScopedTimeZone.h"

namespace {

TEST(KxDateTest, DateAndTimeOfOneReadingInLocalTime) {
  kxtest::ScopedTimeZone zone("America/New_York");
  kxtest::FakeClock clock(1797242400, 999000000);  // Monday 2026-12-14 10:00:00.999 UTC
  KxDate date;
  KxTime time;
  KxDate::Now(date, time);
  EXPECT_EQ(KxDate::MONDAY, date.GetDayOfWeek());
  EXPECT_EQ(5, time.GetHours());  // 05:00:00 in New York; milliseconds are not kept
  EXPECT_EQ(0, time.GetMinutes());
  EXPECT_EQ(0, time.GetSeconds());
  clock.Set(1797242400 - 6 * 3600);  // 23:00 the day before in New York
  EXPECT_EQ(KxDate::SUNDAY, KxDate::Now().GetDayOfWeek());
  EXPECT_EQ(23, KxTime::Now().GetHours());
  // Hours, minutes and seconds each from their own field.
  clock.Set(1797242400 + 3600 + 2 * 60 + 3);
  KxDate::Now(date, time);
  const KxTime alone = KxTime::Now();
  for (const KxTime& t : {time, alone}) {
    EXPECT_EQ(6, t.GetHours());
    EXPECT_EQ(2, t.GetMinutes());
    EXPECT_EQ(3, t.GetSeconds());
  }
}

// A reading repeats the thread's last conversion only for the same second
// in the same time zone.
TEST(KxDateTest, RepeatedReadingsFollowTheClockAndTheZone) {
  kxtest::FakeClock clock(1797242400);  // Monday 2026-12-14 10:00:00 UTC
  KxDate date;
  KxTime time;
  {
    kxtest::ScopedTimeZone zone("America/New_York");
    KxDate::Now(date, time);
    EXPECT_EQ(5, time.GetHours());
    KxDate::Now(date, time);
    EXPECT_EQ(5, time.GetHours());
  }
  {
    kxtest::ScopedTimeZone zone("Asia/Tokyo");  // the same second: 19:00 there
    KxDate::Now(date, time);
    EXPECT_EQ(19, time.GetHours());
    EXPECT_EQ(KxDate::MONDAY, date.GetDayOfWeek());
    clock.Set(1797242400 + 5 * 3600 + 1);  // 00:00:01 Tuesday in Tokyo
    KxDate::Now(date, time);
    EXPECT_EQ(0, time.GetHours());
    EXPECT_EQ(1, time.GetSeconds());
    EXPECT_EQ(KxDate::TUESDAY, date.GetDayOfWeek());
  }
}

}  // namespace
