/*
 * Writes an ini file, reads it back through KxIniParameters and checks that the communication
 * settings carry its values.
 */
#include "KxCommParameters.h"

#include <gtest/gtest.h>

#include "KxIniParameters.h"
#include "TempCwd.h"

namespace {

TEST(KxCommParameters, TakesTheValuesOfKestrionIni) {
  kxtest::TempCwd cwd;
  kxtest::WriteIni("kestrion.ini", {{"CommFramework",
                                     {{"Port", "40001"}, {"MethodTimeout", "7"}, {"RetryTimes", "5"},
                                      {"RetrySleepTime", "25"}}}});
  KxIniCommValues ini;
  ASSERT_EQ(KxIniParameters().GetCommParameters(ini), 0u);
  KxCommParameters p(ini);
  EXPECT_EQ(p.GetPort(), 40001);
  EXPECT_EQ(p.GetMethodTimeout(), 7);
  // The ini gives seconds, kept as milliseconds: 7 * 1000.
  EXPECT_EQ(p.GetMethodTimeoutMillis(), 7000);
  EXPECT_EQ(p.GetClientConnectionRetryTimes(), 5);
  EXPECT_EQ(p.GetClientConnectionRetrySleepTime(), 25);

  // Untouched ini values must agree with the class's own initialisers, 120 s and 3 attempts, so
  // the two sets of defaults have to change together.
  KxCommParameters defaults{KxIniCommValues()};
  EXPECT_EQ(defaults.GetMethodTimeout(), KxCommParameters().GetMethodTimeout());
  EXPECT_EQ(defaults.GetClientConnectionRetryTimes(), KxCommParameters().GetClientConnectionRetryTimes());
}

}  // namespace
