/*
 * Runs the quota agent's cleanup thread and diagnostics on a fake clock, with no real waiting. The
 * sleep seam holds the thread in each sleep: a test sets the clock, completes the sleep, then
 * waits for the next sleep request. That request shows the loop has finished its pass, so the
 * file, counts and log can be checked without a race.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "InspectionProbe.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxQuotaAgentTestSupport.h"
#include "LogCapture.h"
#include "SleepSeam.h"
#include "WaitFor.h"

namespace {

using kstr::diag::LV_INFO;

// Counts from the fixture's UTC midnight, so At(12, 3, 30) is kMidnight + 43410.
std::time_t At(int hour, int minute, int second) { return kxtest::kMidnight + hour * 3600 + minute * 60 + second; }

class QuotaLifeTest : public kxtest::QuotaAgentFixture {};

// Results are milliseconds to the next even minute, from whole seconds: 12:05:59.5 gives 1000, not
// 500.
TEST_F(QuotaLifeTest, TimeToNextTwoMinIntervalTable) {
  const struct {
    std::time_t at;
    long ns;
    int expected;
  } cases[] = {
      {At(12, 3, 30), 0, 30000},
      {At(12, 4, 30), 0, 90000},
      {At(12, 5, 59), 500000000, 1000},
      {At(23, 59, 10), 0, 50000},
  };
  for (const auto& c : cases) {
    m_clock.Set(c.at, c.ns);
    EXPECT_EQ(KxQuotaAgent::TimeToNextTwoMinInterval(), c.expected) << c.at;
  }
}

TEST_F(QuotaLifeTest, CleanupLoopPersistsAtEveryWakeAndClearsAtNight) {
  kxtest::SleepSeam seam;
  m_clock.Set(At(10, 0, 40));
  m_agent->init();
  ASSERT_TRUE(seam.WaitForSleeps(1));
  // The first sleep is a full two minutes, though 10:02:00 is only 80 seconds away; later sleeps
  // align to even minutes.
  EXPECT_EQ(seam.Requested()[0], 120000);
  // This query creates the user entry that makes the next file longer than the 12 bytes written
  // for empty tables.
  m_agent->getQuotaTimeAvailable(KxUser(L"LDAP://dc=x/cn=u"), KxInetAddress());

  m_clock.Set(At(10, 2, 40));
  seam.Complete();
  ASSERT_TRUE(seam.WaitForSleeps(2));
  EXPECT_EQ(seam.Requested()[1], 80000);
  EXPECT_EQ(m_agent->GetPersistCount(), 1u);
  EXPECT_GT(kxtest::Slurp(surferFile).size(), 12u);

  // Set before the sleep completes, because the woken thread compares this time with 23:59:53.
  m_clock.Set(At(23, 59, 54));
  kxtest::LogCapture log("FilteringService.Quota.Cleanup");
  seam.Complete();
  ASSERT_TRUE(seam.WaitForSleeps(3));
  EXPECT_TRUE(log.Has(LV_INFO, "KxQuotaAgentCleanup::Run: clearing quotas"));
  EXPECT_EQ(m_agent->UserEntries(), 0u);
  EXPECT_EQ(kxtest::Slurp(surferFile).size(), 12u);

  // Stopped while asleep: the thread ends at once, shutdown writes once more.
  log.Clear();
  m_agent->shutdown();
  EXPECT_TRUE(log.Has(LV_INFO, "KxQuotaAgentCleanup::Run: sleep woke up, stopping"));
  // Two wakes and the shutdown make three writes.
  EXPECT_EQ(m_agent->GetPersistCount(), 3u);
  EXPECT_EQ(seam.Requested().size(), 3u);
}

TEST_F(QuotaLifeTest, DiagnosticsAndConfigurationSource) {
  EXPECT_TRUE(m_agent->RunsAsUnitTest());
  EXPECT_NE(dynamic_cast<KxQuotaData_Test*>(m_agent->getQuotaDataContainer().Get()), nullptr);
  m_agent->getQuotaTimeAvailable(KxUser(L"LDAP://dc=x/cn=u"), KxInetAddress("10.0.0.1"));
  std::ostringstream os;
  m_agent->PrintSelf(os, KxPrintSelf::eGeneral);
  // Seventy dashes and the two line-end characters put the title at offset 72.
  EXPECT_EQ(os.str().substr(0, 72), std::string(70, '-') + "\r\n");
  EXPECT_EQ(os.str().substr(72, 35), "Quota Agent1 - PrintSelf - Level: 1");
  EXPECT_NE(os.str().find("  User/Group cache size: 1\r\n  WkSta/Network cache size: 1\r\n\n  Quota\r\n"),
            std::string::npos);
  kstr::diag::KxInspector inspector;
  ASSERT_TRUE(kstr::diag::KxDiagManager::Inspect("FilteringService.Quota.QuotaAgent", inspector));
  ASSERT_EQ(inspector.GetValues().size(), 2u);
  EXPECT_EQ(inspector.GetValues()[0], std::make_pair(std::string("userGroupCacheSize: "), std::string("1")));
  EXPECT_EQ(inspector.GetValues()[1], std::make_pair(std::string("wkStaNetCacheSize: "), std::string("1")));
  EXPECT_EQ(m_agent->getQuotaIntervalTime(), 10);
}

}  // namespace
