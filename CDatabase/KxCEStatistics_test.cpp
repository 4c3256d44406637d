/*
 * Checks the counters' arithmetic through the engine's own statistics object, with a hand-driven
 * clock in place of the real one so that rates come out exact. Each test fetches a counter, starts
 * it directly or by setting a level, feeds it ticks or times, and compares the published figures.
 */
#include "KxCEStatistics.h"

#include <gtest/gtest.h>

#include "KxTestEngine.h"

namespace {

struct timeval g_now;
void FakeTime(struct timeval* tv) { *tv = g_now; }
// Carries whole seconds over, so tv_usec stays below 1,000,000: 999,600 plus 500 becomes one more
// second and 100.
void Advance(long micros) {
  g_now.tv_usec += micros;
  g_now.tv_sec += g_now.tv_usec / 1000000;
  g_now.tv_usec %= 1000000;
}

class KxStatisticsTest : public kxurldbtest::EngineTest {
 protected:
  // The base set-up runs first, as the statistics object is fetched from the engine.
  void SetUp() override {
    EngineTest::SetUp();
    g_now = {1000, 0};
    KxTestSetTimeOfDayHook(FakeTime);
    m_stats = KxCategorizationEngineGetStat();
    ASSERT_NE(nullptr, m_stats);
  }
  KxCEStatistics* m_stats = nullptr;
};

TEST_F(KxStatisticsTest, TransactionsPerSecondOverAWindow) {
  KxCEStatCounter* tps = KxCEStatGetCounter(m_stats, KX_SC_COUNTER_TPS);
  ASSERT_EQ(0, KxCEStatCounterStart(tps));
  for (int i = 0; i < 1000; ++i) {
    KxCEStatCounterTick(m_stats, KX_SC_COUNTER_TPS, 0);
    // The 999 gaps between 1000 ticks must add up to exactly 0.5 s. 500000 / 999 is 500 with 500
    // left over, so the first 500 gaps last 501 us and the other 499 last 500 us. The last tick
    // closes the window, so no time passes after it.
    if (i < 999) Advance(500000 / 999 + (i < 500000 % 999 ? 1 : 0));
  }
  EXPECT_DOUBLE_EQ(2000.0, KxCEStatCounterGetCurrent(tps));
  EXPECT_DOUBLE_EQ(2000.0, KxCEStatCounterGetAverage(tps));
}

TEST_F(KxStatisticsTest, CacheHitRatioAndItsAverage) {
  KxCEStatCounter* c = KxCEStatGetCounter(m_stats, KX_SC_COUNTER_DBCH);
  KxCEStatCounterTick_2(c, 1);  // stopped: ignored
  ASSERT_EQ(0, KxCEStatCounterStart(c));
  for (int i = 0; i < 1000; ++i) KxCEStatCounterTick_2(c, i < 250 ? 1 : 0);
  EXPECT_DOUBLE_EQ(0.25, KxCEStatCounterGetCurrent(c));
  EXPECT_DOUBLE_EQ(0.25, KxCEStatCounterGetAverage(c));
  for (int i = 0; i < 1000; ++i) KxCEStatCounterTick_2(c, i < 500 ? 1 : 0);
  EXPECT_DOUBLE_EQ(0.5, KxCEStatCounterGetCurrent(c));
  // 250 + 500 hits over 2001: the total rises by one more when the first window closes.
  EXPECT_DOUBLE_EQ(750.0 / 2001.0, KxCEStatCounterGetAverage(c));
  EXPECT_DOUBLE_EQ(0.25, KxCEStatCounterGetMinimum(c));
}

TEST_F(KxStatisticsTest, UrlTimesAverageAndBound) {
  KxCEStatCounter* c = KxCEStatGetCounter(m_stats, KX_SC_COUNTER_URL_ALL);
  EXPECT_EQ(0.0, KxCEStatCounterGetMinimum(c));
  KxCEStatCounterStart(c);
  KxCEStatURLStatCounterTick(c, 2.5);
  EXPECT_DOUBLE_EQ(2.5, KxCEStatCounterGetAverage(c));
  KxCEStatURLStatCounterTick(c, 0.5);
  EXPECT_DOUBLE_EQ(1.5, KxCEStatCounterGetAverage(c));
  EXPECT_DOUBLE_EQ(0.5, KxCEStatCounterGetMinimum(c));
  EXPECT_DOUBLE_EQ(2.5, KxCEStatCounterGetMaximum(c));
  // Must leave the average at 1.5, since a URL counter has no tick function.
  KxCEStatCounterTick(m_stats, KX_SC_COUNTER_URL_ALL, 0);  // URL counters take times only
  EXPECT_DOUBLE_EQ(1.5, KxCEStatCounterGetAverage(c));
  KxCEStatCounterResetMinimum(c);
  EXPECT_EQ(0.0, KxCEStatCounterGetMinimum(c));
}

TEST_F(KxStatisticsTest, LevelChoosesTheRunningUrlCounters) {
  struct Case {
    uint32_t level;
    // Ids expected to run at this level; the loop checks that the rest are stopped, including
    // those left running by the case before.
    std::vector<uint32_t> running;
  } cases[] = {{3, {3, 4}}, {9, {3, 10, 11, 12, 13, 14, 15, 16}}, {15, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
               {2, {}}};
  for (const auto& c : cases) {
    KxCEStatURLStatCounterStartStop(m_stats, c.level);
    for (uint32_t id = KX_SC_COUNTER_URL_MIN; id <= KX_SC_COUNTER_URL_ALL; ++id) {
      bool expected = std::find(c.running.begin(), c.running.end(), id) != c.running.end();
      EXPECT_EQ(expected, KxCEStatGetCounter(m_stats, id)->m_started == 1) << c.level << " " << id;
    }
  }
  // Ids run from 0 to 16, so 17 is the first one refused.
  EXPECT_EQ(nullptr, KxCEStatGetCounter(m_stats, 17));
  EXPECT_EQ(nullptr, KxCEStatGetCounter(nullptr, 3));
}

TEST_F(KxStatisticsTest, EngineLevelTicksTheEngineCounters) {
  KxCategorizationEngineSetURLStatLevel(KX_SC_URL_STAT_MAIN_DB);
  KxCEStatURLStatCounterUpdate(nullptr, nullptr, 8, KX_SC_COUNTER_URL_DB, 4.0);
  // The level set above shares no bit with 4, so this time is not recorded and the counter still
  // reads 0.
  KxCEStatURLStatCounterUpdate(nullptr, nullptr, 4, KX_SC_COUNTER_URL_RTU, 4.0);
  EXPECT_DOUBLE_EQ(4.0, KxCEStatCounterGetCurrent(KxCEStatGetCounter(m_stats, KX_SC_COUNTER_URL_DB)));
  EXPECT_DOUBLE_EQ(0.0, KxCEStatCounterGetCurrent(KxCEStatGetCounter(m_stats, KX_SC_COUNTER_URL_RTU)));
}

}  // namespace
