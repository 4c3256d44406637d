/*
 * The tests check the elapsed-time parser, the caching interval, a command that fails, and the
 * separate program-size function. A fake clock moves time forward, so no test has to sleep, while
 * "ps" itself really runs in the interval test.
 */
#include "KxProcessInfo.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "ResetPlatform.h"

namespace {

class BrokenPs : public KxProcessInfo {
 public:
  using KxProcessInfo::KxProcessInfo;

 protected:
  // The shell finds no such program, so the pipe opens but delivers no text.
  std::string GetCommand() const override { return "/nonexistent/ps-missing 2>/dev/null"; }
};

TEST(KxProcessInfoTest, ConvertToSeconds) {
  const std::pair<const char*, unsigned long> cases[] = {
      {"7", 7}, {"05:09", 309}, {"00:01:02", 62}, {"1-00:00:00", 86400}, {"2-03:04:05", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
      {"", 0},  {"x:y", 0}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(seconds, KxProcessInfo::ConvertToSeconds(text)) << text;
}

TEST(KxProcessInfoTest, RefreshesOnlyAfterTheInterval) {
  kxtest::ResetPlatform();
  kxtest::FakeClock clock(1700000000);
  KxProcessInfo info(1);
  // No time has passed since construction, so the initial 0 comes back without running "ps".
  EXPECT_EQ(0u, info.GetProcessMemUsage());
  EXPECT_EQ(0u, info.GetProcessMemUsage());
  clock.Advance(KxTimePeriod(0, 0, 0, 2));
  EXPECT_GT(info.GetProcessMemUsage(), 0u);
  EXPECT_GE(info.GetElapsedTime(), 0);
}

TEST(KxProcessInfoTest, PsThatCannotRunGivesZero) {
  kxtest::ResetPlatform();
  kxtest::FakeClock clock(1700000000);
  BrokenPs info(1);
  // Two seconds exceed the interval of 1, so the zeros below come from a failed refresh, not from
  // the initial values.
  clock.Advance(KxTimePeriod(0, 0, 0, 2));
  EXPECT_EQ(0u, info.GetProcessMemUsage());
  EXPECT_EQ(0.0, info.GetProcessCPUUsage());
  EXPECT_EQ(0, info.GetElapsedTime());
}

TEST(KxProcessInfoTest, TotalProgramSizeInMiB) {
  int megabytes = -1;
  EXPECT_EQ(0, GetProcessMemUsage(megabytes));
  EXPECT_GT(megabytes, 0);
}

}  // namespace
