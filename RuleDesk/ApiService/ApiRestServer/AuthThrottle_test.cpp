#include "AuthThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "FakeClock.h"
#include "LogCapture.h"

namespace auththrottle_test {

using std::chrono::milliseconds;

TEST(AuthThrottleTest, DelaysGrowAfterTheFreeFailuresAndEachEpisodeIsLoggedOnce) {
  kxtest::FakeClock clock(1700000000);
  kxtest::LogCapture log("RuleDesk.AuthThrottle");
  AuthThrottle::Settings settings;
  settings.failuresBeforeDelay = 3;
  settings.maxDelay = milliseconds(5000);
  settings.forgetAfter = std::chrono::seconds(60);
  AuthThrottle throttle(settings);

  const long expected[] = {0, 0, 0, 1000, 2000, 4000, 5000, 5000};
  for (long delay : expected) EXPECT_EQ(milliseconds(delay), throttle.OnFailure("10.0.0.1"));
  // Another address has its own count.
  EXPECT_EQ(milliseconds(0), throttle.OnFailure("10.0.0.2"));
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("Wrong API passwords from 10.0.0.1: 3 failures"))
      << log.Lines()[0];

  // Failures 59 s apart keep the episode (and its delay) going.
  clock.Advance(KxTimePeriod::FromMilliseconds(59000));
  EXPECT_EQ(milliseconds(5000), throttle.OnFailure("10.0.0.1"));
  EXPECT_EQ(1u, log.Lines().size());
  // A quiet minute ends it: the next failures are free again, then logged anew.
  clock.Advance(KxTimePeriod::FromMilliseconds(60000));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(milliseconds(0), throttle.OnFailure("10.0.0.1"));
  EXPECT_EQ(milliseconds(1000), throttle.OnFailure("10.0.0.1"));
  EXPECT_EQ(2u, log.Lines().size());
}

TEST(AuthThrottleTest, RemembersABoundedNumberOfAddresses) {
  kxtest::FakeClock clock(1700000000);
  AuthThrottle::Settings settings;
  settings.failuresBeforeDelay = 1;
  settings.maxAddresses = 2;
  AuthThrottle throttle(settings);
  EXPECT_EQ(milliseconds(0), throttle.OnFailure("a"));
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_EQ(milliseconds(0), throttle.OnFailure("b"));
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_EQ(milliseconds(1000), throttle.OnFailure("b"));
  // A third address pushes out the longest quiet one ("a"), not "b".
  EXPECT_EQ(milliseconds(0), throttle.OnFailure("c"));
  EXPECT_EQ(milliseconds(2000), throttle.OnFailure("b"));
  EXPECT_EQ(milliseconds(0), throttle.OnFailure("a"));
}

}  // namespace auththrottle_test
