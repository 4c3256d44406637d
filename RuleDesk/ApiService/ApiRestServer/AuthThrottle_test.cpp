#include "AuthThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "FakeClock.h"
#include "LogCapture.h"

namespace auththrottle_test {

using std::chrono::milliseconds;

TEST(AuthThrottleTest, ChecksAfterTheFreeOnesWaitAGrowingDelayAndEachEpisodeIsLoggedOnce) {
  kxtest::FakeClock clock(1700000000);
  const auto AdvanceMillis = [&clock](long ms) { clock.Advance(KxTimePeriod::FromMilliseconds(ms)); };
  kxtest::LogCapture log("RuleDesk.AuthThrottle");
  AuthThrottle::Settings settings;
  settings.failuresBeforeDelay = 3;
  settings.maxDelay = milliseconds(5000);
  settings.forgetAfter = std::chrono::seconds(60);
  AuthThrottle throttle(settings);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(milliseconds(0), throttle.Admit("10.0.0.1")) << i;
  // Tries within a delay are not checked (nor counted): they learn the wait.
  EXPECT_EQ(milliseconds(1000), throttle.Admit("10.0.0.1"));
  AdvanceMillis(999);
  EXPECT_EQ(milliseconds(1), throttle.Admit("10.0.0.1"));
  AdvanceMillis(1);
  const long delays[] = {2000, 4000, 5000, 5000};
  for (long delay : delays) {
    EXPECT_EQ(milliseconds(0), throttle.Admit("10.0.0.1"));
    EXPECT_EQ(milliseconds(delay), throttle.Admit("10.0.0.1"));
    AdvanceMillis(delay);
  }
  // Another address has its own count; right passwords are not counted.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(milliseconds(0), throttle.Admit("10.0.0.2")) << i;
    throttle.OnRight("10.0.0.2");
  }
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("Wrong API passwords from 10.0.0.1: 3 failures"))
      << log.Lines()[0];

  // A quiet minute ends the episode: the next checks are free again, then
  // logged anew.
  AdvanceMillis(60000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(milliseconds(0), throttle.Admit("10.0.0.1"));
  EXPECT_EQ(milliseconds(1000), throttle.Admit("10.0.0.1"));
  EXPECT_EQ(2u, log.Lines().size());
}

TEST(AuthThrottleTest, RemembersABoundedNumberOfAddresses) {
  kxtest::FakeClock clock(1700000000);
  const auto AdvanceMillis = [&clock](long ms) { clock.Advance(KxTimePeriod::FromMilliseconds(ms)); };
  AuthThrottle::Settings settings;
  settings.failuresBeforeDelay = 1;
  settings.maxAddresses = 2;
  AuthThrottle throttle(settings);
  EXPECT_EQ(milliseconds(0), throttle.Admit("a"));
  AdvanceMillis(1000);
  EXPECT_EQ(milliseconds(0), throttle.Admit("b"));
  AdvanceMillis(1000);
  EXPECT_EQ(milliseconds(0), throttle.Admit("b"));
  // A third address pushes out the longest quiet one ("a"), not "b".
  EXPECT_EQ(milliseconds(0), throttle.Admit("c"));
  EXPECT_EQ(milliseconds(1000), throttle.Admit("b"));
  EXPECT_EQ(milliseconds(0), throttle.Admit("a"));
}

}  // namespace auththrottle_test
