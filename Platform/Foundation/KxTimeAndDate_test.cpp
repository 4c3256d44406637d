#include "KxTimeAndDate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <type_traits>

#include "FakeClock.h"
#include "ScopedTimeZone.h"

namespace {

// Local-time results depend on TZ; pin one with daylight saving.
class KxTimeAndDateTest : public ::testing::Test {
 private:
  kxtest::ScopedTimeZone m_zone{"America/New_York"};
};

TEST_F(KxTimeAndDateTest, NowReadsThePlatformClockAndPrintsCtimeWithMilliseconds) {
  kxtest::FakeClock clock(1700000000, 123456789);  // 2023-11-14 22:13:20.123 UTC
  const KxTimeAndDate now = KxTimeAndDate::Now();
  EXPECT_EQ(now.GetAsTimestamp(), 1700000000);
  EXPECT_EQ(now.ToString(), "Tue Nov 14 17:13:20.123 2023");
  std::ostringstream os;
  os << now;
  EXPECT_EQ(os.str(), now.ToString());
  EXPECT_EQ(now.ToUtc().FormatTime("%Y%m%d%H%M%S"), "20231114221320");
  EXPECT_EQ(now.FormatLocaltime("%H:%M"), "17:13");

  clock.Advance(KxTimePeriod(0, 0, 0, 1, 500));
  EXPECT_EQ(KxTimeAndDate::Now() - now, KxTimePeriod(0, 0, 0, 1, 500));
  EXPECT_LT(now, KxTimeAndDate::Now());
}

TEST_F(KxTimeAndDateTest, ConstructionFormsAndTimeZero) {
  EXPECT_EQ(KxTimeAndDate().GetAsTimestamp(), 0);
  EXPECT_EQ(KxTimeAndDate().FormatTime("%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
  const KxTimeAndDate t(1000, KxTimePeriod(0, 0, 0, 0, 250));
  EXPECT_EQ(t.GetAsTimestamp(), 1000);
  EXPECT_EQ(t - KxTimeAndDate(1000), KxTimePeriod(0, 0, 0, 0, 250));
  // Before the epoch the fraction stays positive: 0.5 s before is 23:59:59.500.
  const KxTimeAndDate before(-1, KxTimePeriod(0, 0, 0, 0, 500));
  EXPECT_EQ(before.GetAsTimestamp(), -1);
  EXPECT_EQ(before.FormatTime("%H:%M:%S"), "23:59:59");
  EXPECT_NE(before.ToString().find(":59.500 "), std::string::npos);
  EXPECT_EQ(KxTimeAndDate(5).FormatTime(""), "");
  static_assert(std::is_trivially_copyable_v<KxTimeAndDate>, "held in std::atomic");
  std::atomic<KxTimeAndDate> shared{KxTimeAndDate(7)};
  EXPECT_EQ(shared.load().GetAsTimestamp(), 7);
}

// Calendar fields, the date at hh:mm:00 and the next day, in local time,
// around the 2024 daylight-saving changes in New York.
TEST_F(KxTimeAndDateTest, CalendarTable) {
  struct Case {
    std::time_t at;
    int hour, minute, second, weekday;
    const char* atTen;     // date at 10:30:00, local
    const char* nextDay;   // one day on, local
  } cases[] = {
      // 2024-03-09 23:15:07 EST (Saturday); next day crosses spring forward.
      {1710044107, 23, 15, 7, 6, "2024-03-09 10:30:00 EST", "2024-03-10 23:15:07 EDT"},
      // 2024-11-02 12:00:00 EDT (Saturday); next day crosses fall back.
      {1730563200, 12, 0, 0, 6, "2024-11-02 10:30:00 EDT", "2024-11-03 12:00:00 EST"},
      // 2024-12-31 18:59:59 EST (Tuesday): next day is in the next year.
      {1735689599, 18, 59, 59, 2, "2024-12-31 10:30:00 EST", "2025-01-01 18:59:59 EST"},
      // 2024-02-29 00:00:00 EST (Thursday, leap day).
      {1709182800, 0, 0, 0, 4, "2024-02-29 10:30:00 EST", "2024-03-01 00:00:00 EST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const KxTimeAndDate t(c.at);
    EXPECT_EQ(t.GetHour(), c.hour);
    EXPECT_EQ(t.GetMinute(), c.minute);
    EXPECT_EQ(t.GetSecond(), c.second);
    EXPECT_EQ(t.GetDayOfWeek(), c.weekday);
    EXPECT_EQ(t.AtTimeOfDay(10, 30).FormatLocaltime("%Y-%m-%d %H:%M:%S %Z"), c.atTen);
    KxTimeAndDate next = t;
    next.AddDays(1);
    EXPECT_EQ(next.FormatLocaltime("%Y-%m-%d %H:%M:%S %Z"), c.nextDay);
    EXPECT_EQ(next.GetDayOfWeek(), (c.weekday + 1) % 7);
  }
}

}  // namespace
