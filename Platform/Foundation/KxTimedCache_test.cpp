#include "KxTimedCache.h"

#include <gtest/gtest.h>

#include <string>

#include "FakeClock.h"
#include "KxCriticalSection.h"

namespace {

typedef KxTimedCache<std::string, int, std::hash<std::string>, KxCriticalSection> Cache;

TEST(KxTimedCache, AgeCountsFromTheStoreAndIsNotRenewedByUse) {
  kxtest::FakeClock clock(1000000);
  Cache cache(10, 60);
  cache.Insert("a", 1);
  int v = 0;
  clock.Set(1000060);  // exactly the time-out: still counts
  ASSERT_TRUE(cache.Find("a", v));
  EXPECT_EQ(1, v);
  clock.Set(1000061);  // a hit at 60 s did not renew it
  EXPECT_FALSE(cache.Find("a", v));
  EXPECT_EQ(0u, cache.Size()) << "an expired entry is removed when found";

  cache.Insert("b", 2);
  clock.Set(1000100);
  cache.Insert("b", 3);  // a replacement takes a fresh time
  clock.Set(1000150);
  ASSERT_TRUE(cache.Find("b", v));
  EXPECT_EQ(3, v);
  clock.Set(1000000);  // clock set back: a negative age still counts
  EXPECT_TRUE(cache.Find("b", v));
}

TEST(KxTimedCache, LeastRecentlyUsedGoesFirst) {
  kxtest::FakeClock clock(1000000);
  Cache cache(2, 60);
  cache.Insert("A", 1);
  cache.Insert("B", 2);
  int v = 0;
  ASSERT_TRUE(cache.Find("A", v));
  cache.Insert("C", 3);
  EXPECT_FALSE(cache.Find("B", v));
  EXPECT_TRUE(cache.Find("A", v));
  EXPECT_TRUE(cache.Find("C", v));
  EXPECT_EQ(2u, cache.Size());

  Cache none(0, 60);  // a cache of no entries keeps nothing
  none.Insert("A", 1);
  EXPECT_FALSE(none.Find("A", v));
}

TEST(KxTimedCache, CountersGoBackToZeroPastTheLimit) {
  kxtest::FakeClock clock(1000000);
  Cache cache(1, 60);
  cache.Insert("a", 1);
  int v = 0;
  cache.Find("missing", v);
  for (std::uint32_t i = 0; i < Cache::kCounterLimit; ++i) cache.Find("a", v);
  EXPECT_EQ(Cache::kCounterLimit, cache.Hits());
  EXPECT_EQ(1u, cache.Misses());
  cache.Find("a", v);  // passes the limit
  EXPECT_EQ(0u, cache.Hits());
  EXPECT_EQ(0u, cache.Misses());
}

}  // namespace
