#include "KxOutsideWait.h"

#include <gtest/gtest.h>

namespace {

using Mode = KxOutsideWait::Mode;

const KxOutsideWait::Site kOutsideWaitTestRate;
const KxOutsideWait::Site kOutsideWaitTestCheck;
const KxOutsideWait::Site kOutsideWaitTestStages(3);

// A request's runs reach different sites (its state changed between them):
// each run skips at each site what the runs before made there, and makes
// the rest.
TEST(KxOutsideWaitTest, ARunSkipsWhatEarlierRunsCountedSiteBySite) {
  KxOutsideWait::Counted counted;
  {
    KxOutsideWait::Scope first(Mode::kHandOff, &counted);
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestRate));
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestStages, 1));
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestStages, 1));  // a stage entered twice
    EXPECT_THROW(KxOutsideWait::Allowed("peer"), KxOutsideWait::HandOff);
  }
  {
    KxOutsideWait::Scope second(Mode::kWait, &counted);
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestCheck)) << "not reached by the first run";
    EXPECT_FALSE(KxOutsideWait::Counts(kOutsideWaitTestStages, 1));
    EXPECT_FALSE(KxOutsideWait::Counts(kOutsideWaitTestStages, 1));
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestStages, 1)) << "a third time";
    EXPECT_FALSE(KxOutsideWait::Counts(kOutsideWaitTestRate)) << "reached late, made before";
    {
      // A nested scope without a record counts, and gives the record back.
      KxOutsideWait::Scope plain(Mode::kWait);
      EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestRate));
    }
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestStages, 2));
    EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestStages, 7)) << "beyond the width: counts";
  }
  EXPECT_EQ(1u, counted.Made(kOutsideWaitTestRate));
  EXPECT_EQ(1u, counted.Made(kOutsideWaitTestCheck));
  EXPECT_EQ(3u, counted.Made(kOutsideWaitTestStages, 1));
  EXPECT_EQ(1u, counted.Made(kOutsideWaitTestStages, 2));
  {
    KxOutsideWait::Scope third(Mode::kRefuse, &counted);
    EXPECT_FALSE(KxOutsideWait::Counts(kOutsideWaitTestRate));
    EXPECT_FALSE(KxOutsideWait::Counts(kOutsideWaitTestCheck));
  }
  counted.Clear();  // the next request
  KxOutsideWait::Scope next(Mode::kWait, &counted);
  EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestRate));
  EXPECT_TRUE(KxOutsideWait::Counts(kOutsideWaitTestCheck));
}

}  // namespace
