#include "KxOutage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"

namespace {

using std::chrono::milliseconds;

KxTimePeriod Ms(long ms) { return KxTimePeriod(0, 0, 0, 0, ms); }

// A peer away for ten minutes, tried whenever an attempt is due: waits of
// 1, 2, 4, 8, 8 ... s; the opening failure told, then one a minute; one
// "back" line; afterwards a new outage starts again at 1 s.
TEST(KxOutageTest, ALongOutageIsPacedAndToldOncePerInterval) {
  kxtest::FakeClock clock(1000000);
  KxOutage outage(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  EXPECT_TRUE(outage.Due());
  EXPECT_FALSE(outage.Succeeded());

  std::vector<long> waits;
  int told = 0, attempts = 0;
  for (long elapsed = 0; elapsed < 600000; elapsed += 100) {
    if (outage.Due()) {
      ++attempts;
      const KxOutage::Failure f = outage.Failed();
      EXPECT_EQ(attempts == 1, f.opens);
      if (attempts == 1) {
        EXPECT_TRUE(f.tell);
      }
      told += f.tell ? 1 : 0;
      if (waits.size() < 6) waits.push_back(static_cast<long>(f.wait.count()));
    }
    clock.Advance(Ms(100));
  }
  EXPECT_EQ((std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000}), waits);
  EXPECT_EQ(10, told);
  EXPECT_LE(attempts, 4 + 600 / 8);
  EXPECT_TRUE(outage.Open());
  EXPECT_TRUE(outage.Succeeded());
  EXPECT_FALSE(outage.Open());
  EXPECT_FALSE(outage.Succeeded());
  EXPECT_TRUE(outage.Due());
  EXPECT_EQ(1000, outage.Failed().wait.count());
}

// Failing and answering by turns: one told pair per interval, the rest
// silent; an untold outage that lasts past the interval is told then, and
// so is its end.
TEST(KxOutageTest, AFlappingPeerWritesOnePairPerInterval) {
  kxtest::FakeClock clock(1000000);
  KxOutage outage(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  int toldFailures = 0, toldEnds = 0;
  for (int i = 0; i < 110; ++i) {  // a failure, then a success a second later
    toldFailures += outage.Failed().tell ? 1 : 0;
    clock.Advance(Ms(1000));
    toldEnds += outage.Succeeded() ? 1 : 0;
  }
  EXPECT_EQ(2, toldFailures);
  EXPECT_EQ(2, toldEnds);

  EXPECT_FALSE(outage.Failed().tell);  // within the interval of the last told line
  clock.Advance(Ms(60000));
  EXPECT_TRUE(outage.Failed().tell);
  EXPECT_TRUE(outage.Succeeded());

  // Another cause is told at once, and then paced as well.
  EXPECT_TRUE(outage.Failed("missing").tell);
  EXPECT_FALSE(outage.Failed("missing").tell);
  EXPECT_TRUE(outage.Succeeded());

  // Reset forgets what was told: the next failure opens and is told.
  outage.Failed("missing");
  outage.Reset();
  EXPECT_FALSE(outage.Open());
  const KxOutage::Failure first = outage.Failed("missing");
  EXPECT_TRUE(first.opens);
  EXPECT_TRUE(first.tell);
  EXPECT_EQ(1000, first.wait.count());
}

// Failures whose causes alternate (a refused connection, then a time-out,
// then refused again ...), whoever meets them: each cause is told as it
// first comes, then once a minute at most, and texts that never repeat add
// three lines a minute at most.
TEST(KxOutageTest, AlternatingCausesAreToldOncePerInterval) {
  kxtest::FakeClock clock(1000000);
  KxOutage outage(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  const char* const causes[] = {"refused", "no answer", "NoDatabase"};
  std::vector<long> toldAt[3];
  for (long second = 0; second < 600; ++second) {  // a failure a second
    if (outage.Failed(causes[second % 3]).tell) toldAt[second % 3].push_back(second);
    clock.Advance(Ms(1000));
  }
  for (const std::vector<long>& told : toldAt) {
    ASSERT_FALSE(told.empty());
    EXPECT_GE(2, told[0]) << "each cause is told as it first comes";
    EXPECT_GE(10u, told.size());
    for (std::size_t i = 0; i + 1 < told.size(); ++i) EXPECT_LE(60, told[i + 1] - told[i]) << i;
  }

  // Texts that never repeat add a few lines an interval, no more.
  KxOutage varied(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  int variedTold = 0;
  for (long second = 0; second < 600; ++second) {
    variedTold += varied.Failed("cause " + std::to_string(second)).tell ? 1 : 0;
    clock.Advance(Ms(1000));
  }
  EXPECT_GE(3 * 10, variedTold);

  // The same cause throughout is told once a minute.
  KxOutage steady(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  int told = 0;
  for (long second = 0; second < 120; ++second) {
    told += steady.Failed("refused").tell ? 1 : 0;
    clock.Advance(Ms(1000));
  }
  EXPECT_EQ(2, told);
}

// Failures met by paths that make no attempts (reads, writes) are told as
// attempts' are but leave the attempts' pace alone: one that opens the
// outage makes an attempt due at once, a burst of them does not push the
// next attempt out, and the attempts that follow still wait 1, 2, 4 s.
TEST(KxOutageTest, FailuresMetOutsideTheAttemptsLeaveTheirPace) {
  kxtest::FakeClock clock(1000000);
  KxOutage outage(milliseconds(1000), milliseconds(8000), milliseconds(60000));
  const KxOutage::Failure first = outage.Met("away");
  EXPECT_TRUE(first.opens);
  EXPECT_TRUE(first.tell);
  EXPECT_EQ(0, first.wait.count());
  EXPECT_TRUE(outage.Due());
  for (int i = 0; i < 10; ++i) {
    const KxOutage::Failure more = outage.Met("away");
    EXPECT_FALSE(more.opens || more.tell) << i;
  }
  EXPECT_TRUE(outage.Due());

  std::vector<long> waits;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const KxOutage::Failure f = outage.Failed("away");
    EXPECT_FALSE(f.opens || f.tell) << attempt;
    waits.push_back(static_cast<long>(f.wait.count()));
    for (int i = 0; i < 10; ++i) outage.Met("away");  // a reload between attempts
    EXPECT_FALSE(outage.Due());
    clock.Advance(Ms(f.wait.count() - 1));
    EXPECT_FALSE(outage.Due());
    clock.Advance(Ms(1));
    EXPECT_TRUE(outage.Due());
  }
  EXPECT_EQ((std::vector<long>{1000, 2000, 4000}), waits);

  // Whoever ends it, the next outage's first attempt waits 1 s again.
  EXPECT_TRUE(outage.Succeeded()) << "its start was told: so is its end";
  clock.Advance(Ms(60000));
  outage.Met("away");
  EXPECT_EQ(1000, outage.Failed("away").wait.count());
}

// A clock set back does not hold attempts off for the time it went back.
TEST(KxOutageTest, AClockSetBackMakesAnAttemptDue) {
  kxtest::FakeClock clock(1000000);
  KxOutage outage(milliseconds(4000), milliseconds(8000), milliseconds(60000));
  outage.Failed();
  EXPECT_FALSE(outage.Due());
  clock.Set(1000000 - 3600);
  EXPECT_TRUE(outage.Due());
}

}  // namespace
