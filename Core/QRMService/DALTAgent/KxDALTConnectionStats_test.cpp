/*
 * Tests the shared request statistics: counts and response times per request type, the load
 * figure, the latency log line, the connection peak and the watch on blocked DNS lookups. Requests
 * are fed in as finished time records, and the results are read back as report text, counters, log
 * lines or events. A fake clock and a replaceable sleep let waits of minutes pass at once. Because
 * the statistics are one shared object, the platform is reset before each test, and settings and
 * counters are restored after it.
 */
#include "KxDALTConnectionStats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventLogCapture.h"
#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxDALTConnection.h"
#include "KxDnsCache.h"
#include "KxQRMSvrIniParameters.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "SleepSeam.h"
#include "TempCwd.h"
#include "TestApplication.h"
#include "Utilities.h"

namespace {

constexpr std::int64_t kStart = 1700000000;

class DALTStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override {
    // The defaults must come back before the statistics are reset: they read their settings again
    // after a reset and could otherwise pick up this test's values.
    KxQRMSvrIniParameters::restoreDefaults();
    m_stats.ResetForTest();
  }
  // Reads these settings and makes the statistics read them again.
  void Ini(const kxtest::IniEntries& entries) {
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", entries}});
    SetInstallPath(m_dir.path());  // the ini reader reads from the install path
    KxQRMSvrIniParameters params("qrmserver.ini");
    ASSERT_TRUE(params.readIniFile());
    m_stats.ResetForTest();
  }
  // A request of `type` that began at `at` (ms after kStart) and took `ms`.
  void Request(int type, std::int64_t at, std::int64_t ms, const char* longest = nullptr, std::int64_t longestMs = 0) {
    KxDALTConnectionStats::timeinfo_t t;
    t.start = {kStart + at / 1000, static_cast<unsigned short>(at % 1000)};
    // The duration is added before the split so that milliseconds carry into seconds: at 5000 with
    // ms 3001 gives kStart + 8 s and 1 ms.
    t.stop = {kStart + (at + ms) / 1000, static_cast<unsigned short>((at + ms) % 1000)};
    t.longest_state = longest;
    t.longest_state_time = longestMs;
    m_stats.merge(type, &t);
  }
  std::string Report(int level = 3) {
    std::ostringstream out;
    m_stats.PrintSelf(out, static_cast<KxPrintSelf::PrintSelfLevel>(level));
    return out.str();
  }

  kxtest::TempCwd m_dir;
  kxtest::FakeClock m_clock{kStart};
  KxDALTConnectionStats& m_stats = KxDALTConnectionStats::itself();
};

// Two UrlLookup requests of 3000 and 3001 ms average 6001 / 2 = 3000.50 and peak at 3001.00. Just
// one of them is over 3000 ms, hence 50.00 percent.
TEST_F(DALTStatsTest, ReportsPerTypeGroup) {
  Request(131, 0, 3000);
  Request(131, 5000, 3001);
  Request(143, 0, 10);
  const std::string report = Report();
  EXPECT_NE(report.find("DALTConnectionStats - PrintSelf - Level: 3\r\n"), std::string::npos);
  EXPECT_NE(report.find("  UrlLookup\n    errors   \t\t = 0\n\r\n    total\t\t\t = 2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    average response  = 3000.50\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    peak response\t = 3001.00\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    % responses > 3000 ms \t= 50.00\n"), std::string::npos) << "3000 ms is not slow";
  EXPECT_NE(report.find("  no request\n"), std::string::npos) << "type 143";
  EXPECT_EQ(m_stats.GetTotal(143), 1u);
  EXPECT_EQ(Report(0).find("total"), std::string::npos) << "level 0: names only";
  EXPECT_NE(Report(0).find("  UrlLookup\n\r\n"), std::string::npos);

  // Types without a slot of their own (164 to 166 are answered) count as
  // ServerStatus, with a debug line and nothing on standard output.
  kxtest::LogCapture log("FilteringService.DALT", kstr::diag::LV_DEBUG);
  ::testing::internal::CaptureStdout();
  Request(164, 0, 1);
  m_stats.recordRequestError(165);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "unhandled type 164"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "unhandled type 165"));
  EXPECT_EQ(m_stats.GetTotal(128), 1u) << "counted as ServerStatus";
  EXPECT_EQ(m_stats.GetErrors(128), 1u);
  EXPECT_STREQ(KxDALTConnectionStats::getRequestDesc(0), "RequestNone");
  EXPECT_STREQ(KxDALTConnectionStats::getRequestDesc(181), "DynamicLookupV8");
  EXPECT_STREQ(KxDALTConnectionStats::getRequestDesc(164), "no request");
}

// The load stays 0 until enough requests are held. The 999th starts at 9980 ms, 998 gaps of 10 ms
// after the first, which is a rate of 100 per second.
TEST_F(DALTStatsTest, LoadNeedsAFullRing) {
  for (int i = 0; i < 998; ++i) Request(162, i * 10, 1);
  EXPECT_NE(Report().find("    load \t\t\t = 0\r\n"), std::string::npos);
  Request(162, 9980, 1);  // 999 samples over 9.98 s
  EXPECT_NE(Report().find("    load \t\t\t = 100\r\n"), std::string::npos) << Report();
}

// Requests recorded on many threads at once: the counts are exact sums, and
// the report's ring holds the last 1000 requests of all threads by the time
// they ended (the slow ones all ended before the threads met).
TEST_F(DALTStatsTest, ManyThreadsCountExactlyAndTheRingKeepsTheLastToEnd) {
  constexpr int kThreads = 8;
  // 8 threads times 125 fast requests make exactly 1000, the size of the ring, so they push out
  // all 3800 slow ones.
  constexpr int kFastEach = 1000 / kThreads;
  constexpr int kSlowEach = 475;
  std::atomic<int> met{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto one = [&](int rank, std::int64_t ms) {
        // With rank i * kThreads + t no two requests share a rank, and neighbours in end order
        // come from different threads: thread 0 has 0, 8, 16 and thread 1 has 1, 9, 17. The last
        // slow request ends at 10000 + 3799 * 4 = 25196 ms, the first fast one at 25200.
        const std::int64_t stop = 10000 + rank * 4;  // ranks: the order requests end in
        Request(131, stop - ms, ms);
      };
      for (int i = 0; i < kSlowEach; ++i) one(i * kThreads + t, 900);
      // Holds each thread until the other seven have recorded their slow requests, so no fast
      // request gets in before a slow one.
      ++met;
      while (met.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kFastEach; ++i) {
        one(kSlowEach * kThreads + i * kThreads + t, 10);
        if (i % 5 == 0) m_stats.recordRequestError(131);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m_stats.GetTotal(131), static_cast<std::uint32_t>(kThreads * (kSlowEach + kFastEach)));
  EXPECT_EQ(m_stats.GetErrors(131), static_cast<std::uint32_t>(kThreads * kFastEach / 5));
  const std::string report = Report();
  // Errors and total cover the whole run (25 errors from each thread make 200), while the average
  // and peak below cover the ring alone: one slow request left in it would lift the peak to 900.
  EXPECT_NE(report.find("    errors   \t\t = 200\n\r\n    total\t\t\t = 4800\n"), std::string::npos) << report;
  // The ring's second-oldest to newest start: 998 requests 4 ms apart.
  EXPECT_NE(report.find("    load \t\t\t = 250\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    average response  = 10.00\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    peak response\t = 10.00\n"), std::string::npos) << report;
}

// The requests all begin at offset 0, so it is the fake clock, not their own times, that moves the
// log interval on.
TEST_F(DALTStatsTest, LatencyLineIsRateLimited) {
  kxtest::LogCapture log("FilteringService.DALT");
  Ini({{"DALTLatencyLogThreshold", "-1"}});
  Request(162, 0, 100000);
  EXPECT_TRUE(log.Lines().empty());

  Ini({{"DALTLatencyLogThreshold", "0"}, {"DALTLatencyLogInterval", "60"}});
  Request(162, 0, 12, "reading DALT request", 9);
  // Comes within 60 s of the 12 ms line, so it is missing from the expected list. The next one
  // comes exactly 60 s after that line and is logged.
  Request(162, 0, 13);
  m_clock.Advance(KxTimePeriod::FromMilliseconds(60000));
  Request(163, 0, 14, "checking username", 14);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "HttpLookup request took 12 milliseconds to complete. Request spent 9 milliseconds in "
                             "state reading DALT request",
                             "HttpLookupAndLog request took 14 milliseconds to complete. Request spent 14 "
                             "milliseconds in state checking username"}));
}

TEST_F(DALTStatsTest, LogThreadChecksAtOnceThenEveryMinTimeBlocked) {
  kxtest::SleepSeam seam;
  // The records die when the lambda returns, so a burst raises the peak but leaves the live count
  // as it was.
  auto burst = [](int n) {
    std::vector<std::unique_ptr<KxDALTConnection>> records;
    for (int i = 0; i < n; ++i) records.push_back(std::make_unique<KxDALTConnection>());
  };
  const std::uint32_t live = m_stats.GetConnectionCount();
  burst(4);
  EXPECT_EQ(m_stats.GetPeakConnectionCount(), live + 4);
  m_stats.startLogThread();
  // The thread sleeps after its check, so once the first sleep is requested the first check is
  // finished and the peak can be compared without a race.
  ASSERT_TRUE(seam.WaitForSleeps(1));
  EXPECT_EQ(seam.Requested(), std::vector<long>{10000});
  EXPECT_EQ(m_stats.GetPeakConnectionCount(), live) << "the first check ran at once and restarted the peak";
  burst(2);
  seam.Complete();
  ASSERT_TRUE(seam.WaitForSleeps(2));
  EXPECT_EQ(m_stats.GetPeakConnectionCount(), live) << "checked again when the sleep completed";
  m_stats.stopLogThread();  // posts the sleep: no wait for it to complete
  EXPECT_FALSE(m_stats.IsLogging());
}

// The checks run on the test's own thread through log(), with the clock moved by hand. Counted
// from the first check, nothing is written at 9 s, the first event comes at 10 s, nothing at 309 s
// and the second at 310 s.
TEST_F(DALTStatsTest, DnsBlockingWatchWarnsThenErrs) {
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  kxnettest::ScopedResolver table;  // each lookup holds a name of its own
  KxDnsCache dns(100, 60);
  dns.SetYourself();
  ASSERT_EQ(m_stats.GetConnectionCount(), 0u);
  std::vector<std::unique_ptr<KxDALTConnection>> records;
  for (int i = 0; i < 10; ++i) records.push_back(std::make_unique<KxDALTConnection>());
  std::vector<std::thread> lookups;
  std::vector<std::string> names;
  // Declared after the table, the threads and the names so that it is destroyed before them, also
  // when a failed ASSERT returns early. Destroying a std::thread that is still joinable would end
  // the process.
  struct Joiner {
    kxnettest::ScopedResolver& table;
    std::vector<std::thread>& threads;
    std::vector<std::string>& names;
    ~Joiner() {
      // Release comes first: a held lookup does not return, and the join would wait for it
      // forever.
      for (const std::string& name : names) table.Release(name);
      for (std::thread& t : threads) t.join();
    }
  } joiner{table, lookups, names};
  auto block = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      names.push_back("slow" + std::to_string(names.size()) + ".test");
      // The name is held before its thread starts, or the lookup could be answered before the hold
      // takes effect.
      table.Hold(names.back());
      // The thread gets its own copy of the name, because adding the next one may move the strings
      // in the vector.
      lookups.emplace_back([&dns, name = names.back()] { dns.GetOneIP(name, true); });
      ASSERT_TRUE(table.WaitForWaiting(names.back(), 1));
    }
  };
  auto after = [&](long seconds) {
    m_clock.Advance(KxTimePeriod::FromMilliseconds(seconds * 1000));
    m_stats.log();
  };
  block(8);
  after(11);
  EXPECT_TRUE(events.Events().empty()) << "the first check only arms the watch";
  after(9);
  EXPECT_TRUE(events.Events().empty()) << "the state has not lasted 10 s";
  after(1);
  ASSERT_EQ(events.Events().size(), 1u);
  EXPECT_EQ(events.Events()[0].messageId, 0x21510000u);
  EXPECT_EQ(events.Events()[0].component, 0x1518000u);
  EXPECT_EQ(events.Events()[0].severity, -1);
  EXPECT_EQ(events.ArgsOf(0x21510000), "8/10 blocked");
  block(2);
  after(299);
  EXPECT_EQ(events.Events().size(), 1u) << "at most one event per 300 s";
  after(1);
  EXPECT_EQ(events.ArgsOf(0x41510000), "10/10 blocked");

  // The peak lags behind the live count: the next check still works with 10 and restarts the peak,
  // so the one after it sees 0.
  records.clear();
  after(300);  // this check still saw the peak of 10
  const size_t written = events.Events().size();
  after(300);
  EXPECT_EQ(events.Events().size(), written) << "a peak of 0 stops the check";
}

TEST_F(DALTStatsTest, InspectionReportsTheLevelThreeText) {
  Request(128, 0, 5);
  const auto values = kxtest::Inspect("FilteringService.DALT.DALTConnectionStats");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "connectionStats");
  EXPECT_NE(values[0].second.find("  ServerStatus\n    errors"), std::string::npos) << values[0].second;
}

}  // namespace
