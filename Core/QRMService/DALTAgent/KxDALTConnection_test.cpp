/*
 * Tests the record that follows one connection through its numbered stages and times each stay.
 * Entering a stage ends the stay in the one before, and the time between the two is added to the
 * count, total and maximum kept for the stage that was left. The end of a request closes its time
 * stamps and merges them into the shared statistics. The tests move a fake clock between the
 * calls, so each expected time is an exact sum of the steps, and they check it in the fields or
 * the printed text.
 */
#include "KxDALTConnection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "FakeClock.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTRequestHandler.h"
#include "ResetPlatform.h"

namespace {

// The protocol's process-wide state goes back to its start with the platform
// (after the registries are emptied: the statistics register again).
const kxtest::AfterResetHook g_daltReset("dalt", [] {
  KxDALTConnectionStats::itself().ResetForTest();
  KxDALTRequestHandler::ResetBadHeaderReport();
});

class DALTConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void Advance(long ms) { m_clock.Advance(KxTimePeriod::FromMilliseconds(ms)); }
  std::string Print() {
    std::ostringstream out;
    m_conn.PrintSelf(out, KxPrintSelf::eDetails);
    return out.str();
  }

  // Declared before the record so that the fake clock is in place when the record is made and is
  // still there when it is destroyed.
  kxtest::FakeClock m_clock{1700000000};
  KxDALTConnection m_conn;
};

// Each call for the same stage ends the stay before it, and handleRequestOk ends the last one. 41
// * 13 + 97 = 630 ms over 42 entries gives the average 15. Stage 15 is counted on entry, but shows
// no time because its stay has not ended.
TEST_F(DALTConnectionTest, StageListShowsCountAverageAndLongestStay) {
  // 41 stays of 13 ms and one of 97 ms: 630 ms in 42 entries.
  for (int i = 0; i < 42; ++i) {
    m_conn.readDALTRequest();
    Advance(i == 20 ? 97 : 13);
  }
  m_conn.handleRequestOk();
  const std::string text = Print();
  EXPECT_NE(text.find("(13/00000042/00000015/00000097)  (15/00000001/00000000/00000000)  "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n0.0.0.0\n:0 state - processed DALT request successful("), std::string::npos) << text;
  EXPECT_NE(text.find("/0)\n"), std::string::npos) << "the current stay has just begun: " << text;
}

TEST_F(DALTConnectionTest, TimingEdgeCases) {
  struct Case {
    const char* name;
    void (*steps)(KxDALTConnection& c, kxtest::FakeClock& clock);
    void (*check)(KxDALTConnection& c);
  };
  // Static, so the lambdas in the table can use it without a capture: a lambda that captures does
  // not convert to the function pointers in Case.
  static const auto advance = [](kxtest::FakeClock& clock, long ms) {
    clock.Advance(KxTimePeriod::FromMilliseconds(ms));
  };
  const Case cases[] = {
      {"the first stage after setIdle adds no time",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         // Neither the 40 ms spent reading before setIdle nor the 500 ms of idling reaches stage
         // 13. Stage 17 gets its own 20 ms as usual.
         c.readDALTRequest();
         advance(clock, 40);
         c.setIdle();
         advance(clock, 500);
         c.writeServerStatusResponse();
         advance(clock, 20);
         c.handleRequestOk();
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_stateTotalConsTime[13].load(), 0);
         EXPECT_EQ(c.m_stateTotalConsTime[17].load(), 20);
       }},
      {"a stay equal to the longest replaces neither maximum nor longest stage",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         // Three stays of 50 ms: stage 13, stage 17, then 13 again. The total of stage 13 grows to
         // 100 while its maximum remains 50.
         c.setType(128);
         c.readDALTRequest();
         advance(clock, 50);
         c.writeServerStatusResponse();
         advance(clock, 50);
         c.readDALTRequest();
         advance(clock, 50);
         c.handleRequestOk();
       },
       [](KxDALTConnection& c) {
         EXPECT_STREQ(c.m_timeinfo.longest_state, "reading DALT request");
         EXPECT_EQ(c.m_timeinfo.longest_state_time, 50);
         EXPECT_EQ(c.m_stateMaxConsTime[13].load(), 50);
         EXPECT_EQ(c.m_stateTotalConsTime[13].load(), 100);
       }},
      {"updateTimeStat(-1) never adds time",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         // Both the 30 ms before the call and the 10 ms after it are dropped, but the entry into
         // stage 13 stays counted.
         c.readDALTRequest();
         advance(clock, 30);
         c.updateTimeStat(-1);
         advance(clock, 10);
         c.handleRequestOk();
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_stateTotalConsTime[13].load(), 0);
         EXPECT_EQ(c.m_stateCount[13].load(), 1u);
         EXPECT_EQ(c.m_lastStateIndex.load(), 15);
       }},
      {"stamped stages record their time stamps",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         // The clock stands at 7 ms for both dnsComplete and categoryLookup. Entering the keyword
         // stage at 12 ms is what closes the category lookup.
         c.setType(162);
         advance(clock, 7);
         c.dnsComplete();
         c.categoryLookup();
         advance(clock, 5);
         c.keywordLookup();
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_timeinfo.start.time, 1700000000);
         EXPECT_EQ(c.m_timeinfo.dns.millitm, 7);
         EXPECT_EQ(c.m_timeinfo.category_start.millitm, 7);
         EXPECT_EQ(c.m_timeinfo.category_stop.millitm, 12);
         EXPECT_EQ(c.m_timeinfo.stop.time, 0) << "the request has not ended";
       }},
      {"setTypeAtStage stamps the request with its stage's time, not now",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         // The stage began at 0 ms, so that is the start, although the type is set at 9 ms. The
         // stop is taken at 9 + 4 = 13 ms by handleRequestOk, and REQUEST_NONE at 16 ms does not
         // move it.
         c.readDALTRequest();
         advance(clock, 9);
         c.setTypeAtStage(128);
         advance(clock, 4);
         c.handleRequestOk();
         advance(clock, 3);
         c.setTypeAtStage(KxDALTHeader::REQUEST_NONE);
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_type, 128);
         EXPECT_EQ(c.m_timeinfo.start.time, 1700000000);
         EXPECT_EQ(c.m_timeinfo.start.millitm, 0);
         EXPECT_EQ(c.m_timeinfo.stop.millitm, 13);
         EXPECT_EQ(c.m_state, "idle");
       }},
      {"setIdleUntilNextStage drops the stage and keeps its time",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         c.readDALTRequest();
         advance(clock, 40);
         c.setIdleUntilNextStage();
         advance(clock, 500);
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_state, "idle");
         EXPECT_EQ(c.m_lastStateIndex.load(), -1);
         // Still the time at which the stage was entered, not the 40 ms mark at which it was
         // dropped.
         EXPECT_EQ(c.m_lastStateEnterTime.load(), 1700000000000);
         // A further stage is entered 540 ms after the reading began, and still nothing is added
         // to stage 13.
         c.writeServerStatusResponse();
         EXPECT_EQ(c.m_stateTotalConsTime[13].load(), 0);
       }},
      {"setIdleUntilNextStage on a record with no stage yet reads the clock",
       [](KxDALTConnection& c, kxtest::FakeClock& clock) {
         advance(clock, 25);
         c.setIdleUntilNextStage();
       },
       [](KxDALTConnection& c) {
         EXPECT_EQ(c.m_state, "idle");
         EXPECT_EQ(c.m_lastStateEnterTime.load(), 1700000000025);
       }},
  };
  // The clock is set back and a new record made for each case, since the checks compare absolute
  // times and totals that start from 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_clock.Set(1700000000);
    KxDALTConnection conn;
    c.steps(conn, m_clock);
    c.check(conn);
  }
}

// REQUEST_NONE ends the request but does not clear it: type, stop time and last stage stay
// readable, and only the state text turns to idle. setIdleUntilNextStage differs here, as it sets
// the stage index to -1.
TEST_F(DALTConnectionTest, EndOfRequestReadsIdleAndMergesUnderItsType) {
  m_conn.setType(166);
  m_conn.writeServerStatusResponse();
  Advance(12);
  m_conn.handleRequestOk();
  m_conn.setType(KxDALTHeader::REQUEST_NONE);
  EXPECT_EQ(m_conn.m_state, "idle");
  EXPECT_EQ(m_conn.m_lastStateIndex.load(), 15) << "the last stage stays current";
  EXPECT_EQ(m_conn.m_type, 166);
  EXPECT_EQ(m_conn.m_timeinfo.stop.millitm, 12);
  EXPECT_EQ(KxDALTConnectionStats::itself().GetTotal(166), 1u) << "166 has no slot: counted as ServerStatus";
  EXPECT_NE(Print().find(":0 state - idle("), std::string::npos);
}

TEST_F(DALTConnectionTest, PrintsOnlyWhatIsThere) {
  EXPECT_EQ(Print(), "") << "no state and no counted stage";
  m_conn.m_stateCount[5] = 2;
  // The average is a whole-number division: 9 ms over 2 entries prints as 4.
  m_conn.m_stateTotalConsTime[5] = 9;
  m_conn.m_stateMaxConsTime[5] = 6;
  EXPECT_EQ(Print(), "(05/00000002/00000004/00000006)  ");
}

TEST_F(DALTConnectionTest, RecordsAreCountedWhileTheyLive) {
  // The fixture's own record is alive throughout, so the test compares with the count found here
  // rather than with 0.
  const std::uint32_t before = KxDALTConnectionStats::itself().GetConnectionCount();
  {
    KxDALTConnection other;
    EXPECT_EQ(KxDALTConnectionStats::itself().GetConnectionCount(), before + 1);
  }
  EXPECT_EQ(KxDALTConnectionStats::itself().GetConnectionCount(), before);
}

}  // namespace
