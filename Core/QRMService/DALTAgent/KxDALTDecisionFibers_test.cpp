#include "KxDALTDecisionFibers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"

namespace {

// Ends an injected guard-page failure, however the test ends.
struct DecisionFibersGuardFailure {
  DecisionFibersGuardFailure() = default;
  DecisionFibersGuardFailure(const DecisionFibersGuardFailure&) = delete;
  DecisionFibersGuardFailure& operator=(const DecisionFibersGuardFailure&) = delete;
  ~DecisionFibersGuardFailure() { KxFiber::FailGuardPageForTests(0); }
  void Set(int error) { KxFiber::FailGuardPageForTests(error); }
};

KxTimePeriod DecisionFibersSeconds(long seconds) { return KxTimePeriod::FromMilliseconds(seconds * 1000); }

// A stack whose guard page cannot be set is not tried again by each decision
// that follows, but once the retry wait is over; the cause is said once.
TEST(KxDALTDecisionFibersTest, AfterAGuardPageFailureNoStackIsTriedUntilTheRetryWaitEnds) {
  kxtest::FakeClock clock(1797120000);
  kxtest::LogCapture log("FilteringService.DALT");
  DecisionFibersGuardFailure guard;
  KxSmartProxy<KxDirectoryServiceCacheBase> proxy;
  KxDALTDecisionFibers fibers(&proxy, 4);
  const long wait = static_cast<long>(KxDALTDecisionFibers::kGuardRetrySeconds);

  guard.Set(ENOMEM);
  EXPECT_EQ(fibers.Take(), nullptr);
  // The cause has gone, unseen until the wait ends.
  guard.Set(0);
  clock.Advance(DecisionFibersSeconds(wait - 1));
  EXPECT_EQ(fibers.Take(), nullptr) << "tried again within the wait";
  clock.Advance(DecisionFibersSeconds(1));
  KxDALTDecisionFibers::Slot* const first = fibers.Take();
  ASSERT_NE(first, nullptr);

  // A later failure waits again, without another line.
  guard.Set(ENOMEM);
  EXPECT_EQ(fibers.Take(), nullptr);
  guard.Set(0);
  EXPECT_EQ(fibers.Take(), nullptr) << "tried again within the wait";
  fibers.Give(first);
  EXPECT_EQ(fibers.Take(), first) << "a slot made before is still used";
  clock.Advance(DecisionFibersSeconds(wait));
  EXPECT_NE(fibers.Take(), nullptr);

  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Decision stacks: ") != std::string::npos; }),
            1);
}

}  // namespace
