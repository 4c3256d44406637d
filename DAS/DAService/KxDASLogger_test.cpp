/*
 * Drives the shared status logger through DAS_LOG under a fake clock and a captured log, and
 * checks three things: how messages move the error state, what text and level get written, and
 * what the status record returns. The logger is one object for the whole process, so each test
 * relies on the platform reset in SetUp to start from a fresh state. The table test repeats that
 * reset for each scenario, because its rows include a fatal one.
 */
#include "KxDASLogger.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"

namespace {

using S = KxDASLogger::ErrorSeverity;
using E = KxDASLogger::ErrorState;

class KxDASLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  KxDASLogger& logger = KxDASLogger::s_tLogger;
};

// One step of a scenario: advance the clock, log, expect a state.
struct Step {
  // Added to the clock before each message of the step, not once per step: {2, error, 3} logs at
  // 2, 4 and 6 seconds after the start.
  int seconds;
  S severity;
  int times;
  // Compared once, after the step's last message.
  E expected;
};

struct Scenario {
  const char* name;
  int reset;  // -1: no Reset
  // The level at which the capture enables "DAS". It decides what is written, not what moves the
  // state.
  kstr::diag::KxLevel level;
  std::vector<Step> steps;
};

// The burst limit is the number given to Reset, and ten seconds between errors is the boundary.
// With a limit of 100, errors one second apart give eStateError up to the 99th and eStateCritical
// at the 100th. If the 100th comes exactly 10 seconds after the 99th, it counts as the first of a
// new burst and the state stays eStateError.
TEST_F(KxDASLoggerTest, ErrorStateTable) {
  const Scenario scenarios[] = {
      {"no reset: errors never critical", -1, kstr::diag::LV_DEBUG,
       {{0, S::eSeverityError, 500, E::eStateError}}},
      {"hundredth error of a burst", 100, kstr::diag::LV_DEBUG,
       {{1, S::eSeverityError, 99, E::eStateError}, {1, S::eSeverityError, 1, E::eStateCritical}}},
      {"a ten-second pause restarts the burst", 100, kstr::diag::LV_DEBUG,
       {{1, S::eSeverityError, 99, E::eStateError}, {10, S::eSeverityError, 1, E::eStateError}}},
      {"reset(3): three quick errors", 3, kstr::diag::LV_DEBUG,
       {{2, S::eSeverityError, 3, E::eStateCritical}, {1, S::eSeverityError, 1, E::eStateCritical}}},
      {"fatal is sticky", 0, kstr::diag::LV_DEBUG,
       {{0, S::eSeverityFatal, 1, E::eStateFatal}, {0, S::eSeverityCritical, 1, E::eStateFatal},
        {0, S::eSeverityError, 1, E::eStateFatal}}},
      {"fatal-only logger still counts errors", 0, kstr::diag::LV_FATAL,
       {{0, S::eSeverityError, 1, E::eStateError}, {0, S::eSeverityCritical, 1, E::eStateCritical}}},
      {"debug and warning leave the state", 0, kstr::diag::LV_DEBUG,
       {{0, S::eSeverityDebug, 3, E::eStateSuccess}, {0, S::eSeverityWarning, 3, E::eStateSuccess},
        {0, S::eSeverityInfo, 3, E::eStateSuccess}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Needed inside the loop: the row after the fatal one expects eStateError, and Reset alone
    // would keep the fatal state.
    kxtest::ResetPlatform();
    kxtest::FakeClock clock(1700000000);
    kxtest::LogCapture capture("DAS", scenario.level);
    if (scenario.reset >= 0) logger.Reset(static_cast<unsigned>(scenario.reset));
    for (const Step& step : scenario.steps) {
      for (int i = 0; i < step.times; ++i) {
        clock.Advance(KxTimePeriod(0, 0, 0, step.seconds));
        DAS_LOG(step.severity, "line " << i);
      }
      EXPECT_EQ(step.expected, logger.GetErrorState());
    }
    // At fatal level neither the error nor the critical message is written, though both have just
    // moved the state.
    if (scenario.level == kstr::diag::LV_FATAL) {
      EXPECT_TRUE(capture.Lines().empty());
    }
  }
}

TEST_F(KxDASLoggerTest, ResetBringsBackSuccess) {
  kxtest::FakeClock clock(1700000000);
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  logger.Reset(3);
  // The clock stands still here, so the three errors are zero seconds apart and fill the burst of
  // 3.
  for (int i = 0; i < 3; ++i) DAS_LOG(KxDASLogger::eSeverityError, "e");
  ASSERT_EQ(KxDASLogger::eStateCritical, logger.GetErrorState());
  logger.Reset(3);
  EXPECT_EQ(KxDASLogger::eStateSuccess, logger.GetErrorState());
  // A fatal state outlives a reset until the loop acts on it.
  DAS_LOG(KxDASLogger::eSeverityFatal, "f");
  logger.Reset(100);
  EXPECT_EQ(KxDASLogger::eStateFatal, logger.GetErrorState());
}

TEST_F(KxDASLoggerTest, LinesLoseTheirTrailingNulAndComposeFailuresAreWritten) {
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  DAS_LOG(KxDASLogger::eSeverityWarning, "plain " << 7);
  // Throws while the line is being composed, after the macro has already opened its stream. The
  // std::string return type only lets the call stand in a << chain.
  auto thrower = []() -> std::string { throw std::runtime_error("boom"); };
  DAS_LOG(KxDASLogger::eSeverityDebug, "never " << thrower());
  auto records = capture.Records();
  // Two records, not three: the half-composed "never " line is not written, only the failure
  // record in its place. An assertion, because the indexing below needs both.
  ASSERT_EQ(2u, records.size());
  // Each line is composed ending in a NUL; the log drops trailing NULs rather than show them escaped.
  EXPECT_EQ("plain 7", records[0].text);
  EXPECT_EQ(kstr::diag::LV_WARN, records[0].level);
  EXPECT_EQ("<DIAG_LOG macro caught std::exception - boom>", records[1].text);
  // The line was logged at debug level, but a compose failure is written as an error.
  EXPECT_EQ(kstr::diag::LV_ERROR, records[1].level);
}

TEST_F(KxDASLoggerTest, FreshStatusRecord) {
  // Filled with values a fresh logger does not have, so the checks below show that GetStatus
  // overwrites what the caller passed in.
  DASStatusData status;
  status.lastStatus = DAS_SS_SYNCHRONIZE;
  status.usersAdded = 9;
  status.lastError = 9;
  EXPECT_EQ(0u, logger.GetStatus(status));
  EXPECT_EQ(DAS_IDLE, status.lastStatus);
  EXPECT_EQ(LCL_STATUS_NONE, status.lastSSStatus);
  EXPECT_EQ(LCL_STATUS_NONE, status.lastDSStatus);
  // The fields are unsigned, so, short of wraparound, a zero sum means that each one is zero. It
  // includes lastError, which was 9 and must now be the success state, 0.
  EXPECT_EQ(0u, status.lastSSSyncTime + status.lastDSSyncTime + status.nextUpdateTime + status.lastError);
  EXPECT_EQ(0u, status.groupsProcessed + status.usersAdded + status.usersFilteredBadEmail);
}

TEST_F(KxDASLoggerTest, StatusSettersStampTrueUtcSeconds) {
  // New York is five hours behind UTC in January, so a stamp that took local time for UTC would be
  // off by 18000 seconds.
  kxtest::ScopedTimeZone zone("America/New_York");
  kxtest::FakeClock clock(1577966400);  // 2020-01-02 12:00:00 UTC
  logger.SetDSStatus(STATUS_AUTH);
  // Separates the two stamps: the DS status keeps 1577966400 while the SS status gets 1577966405.
  clock.Advance(KxTimePeriod(0, 0, 0, 5));
  logger.SetSSStatus(STATUS_SUCCESS);
  logger.SetDASStatus(DAS_DS_SYNCHRONIZE);
  logger.SetNextUpdateTime(KxTimeAndDate(1577970000));
  // Twelve different values, so that a swapped or shifted argument shows. The checks below take
  // the first and last of the five group counters (1 and 5) and of the seven user counters (6 and
  // 12).
  logger.SetDASCounters(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  DASStatusData status;
  logger.GetStatus(status);
  EXPECT_EQ(1577966400u, status.lastDSSyncTime);
  EXPECT_EQ(LCL_STATUS_AUTH, status.lastDSStatus);
  EXPECT_EQ(1577966405u, status.lastSSSyncTime);
  EXPECT_EQ(LCL_STATUS_SUCCESS, status.lastSSStatus);
  EXPECT_EQ(DAS_DS_SYNCHRONIZE, status.lastStatus);
  EXPECT_EQ(1577970000u, status.nextUpdateTime);
  EXPECT_EQ(1u, status.groupsProcessed);
  EXPECT_EQ(5u, status.groupsFiltered);
  EXPECT_EQ(6u, status.usersProcessed);
  EXPECT_EQ(12u, status.usersFilteredBadEmail);
}

}  // namespace
