/*
 * Checks that the same calendar fields name different instants in UTC and in a local zone, and
 * that formatting reverses the conversion.
 */
#include "SysTime.h"

#include <gtest/gtest.h>

#include "ScopedTimeZone.h"

namespace {

TEST(SysTimeTest, CalendarFieldsFormatAndLimits) {
  std::tm fields{};
  fields.tm_year = 126;  // 2026-06-01 18:00:00
  fields.tm_mon = 5;
  fields.tm_mday = 1;
  fields.tm_hour = 18;
  fields.tm_isdst = 1;  // ignored: the system decides
  {
    kxtest::ScopedTimeZone utc("UTC0");
    EXPECT_EQ(1780336800, kstr::SysTime(fields, kstr::SysTime::Local).c_time());
  }
  // POSIX zone strings count hours west of UTC as positive, so "XST-2" lies two hours east. 18:00
  // there is 16:00 UTC, hence the 7200 seconds less.
  kxtest::ScopedTimeZone east("XST-2");
  const kstr::SysTime local(fields, kstr::SysTime::Local);
  EXPECT_EQ(1780336800 - 7200, local.c_time());
  EXPECT_EQ(1780336800, kstr::SysTime(fields, kstr::SysTime::UTC).c_time());
  EXPECT_EQ("2026-06-01 16:00:00", local.Format("%Y-%m-%d %H:%M:%S", kstr::SysTime::UTC));
  EXPECT_EQ("18:00", local.Format("%H:%M", kstr::SysTime::Local));
  EXPECT_EQ(2147483647, kstr::SysTimeLimits::PortableMax().Seconds());
  EXPECT_EQ(0u, kstr::SysTimeLimits::PortableMax().Nanoseconds());
}

}  // namespace
