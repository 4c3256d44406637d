/*
 * Checks the hit counters through their text form, their getters and the inspection registry. The
 * first test follows one object from empty through a few hits to a reset, comparing the whole
 * formatted string at each stage. The second has more threads than stripes count at once, joins
 * them, and then expects sums without a single lost hit.
 */
#include "KxCategoryHits.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "InspectionProbe.h"
#include "KxIString.h"
#include "KxQRMSvrIniParameters.h"
#include "ResetPlatform.h"

namespace {

std::string Text(KxCategoryHits& hits) {
  KxWString w;
  hits.GetString(w);
  std::string out;
  KxIString::WideToUTF8(w, out);
  return out;
}

cKXCategory Cat(KX_CATEGORY_NUMBER n) { return cKXCategory(n, 0, nullptr, 0, 65535); }

TEST(CategoryHits, CountsFormatsAndResets) {
  kxtest::ResetPlatform();
  KxCategoryHits hits;
  EXPECT_EQ(Text(hits), "lang=0,total=0");
  EXPECT_EQ(hits.Get(7), 0u);
  EXPECT_EQ(Text(hits), "lang=0,total=0") << "Get makes no entry";
  hits.Add(std::vector<cKXCategory>{});
  // Adds 64 once and 2 twice; the single Add below makes 2=3 and the total 4, listed by number and
  // not by arrival.
  hits.Add({Cat(64), Cat(2), Cat(2)});
  hits.Add(2);
  EXPECT_EQ(Text(hits), "lang=0,total=4,2=3,64=1");
  EXPECT_EQ(hits.GetTotal(), 4u);
  EXPECT_EQ(hits.Get(2), 3u);
  const auto values = kxtest::Inspect("FilteringService.Categories.CategoryHits");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], (std::pair<std::string, std::string>{"totalHits", "4"}));
  EXPECT_EQ(values[1], (std::pair<std::string, std::string>{"categoryHitMap", "lang=0,total=4,2=3,64=1"}));
  hits.Reset();
  EXPECT_EQ(Text(hits), "lang=0,total=0");
  EXPECT_EQ(hits.Get(2), 0u);
  // The language is read at each formatting, so the change shows without a new hits object.
  KxQRMSvrIniParameters::setKestrionLanguage(3);
  EXPECT_EQ(Text(hits), "lang=3,total=0");
  KxQRMSvrIniParameters::restoreDefaults();
}

// Counts on many threads at once (more than the stripes): exact sums.
TEST(CategoryHits, ManyThreadsCountTheExactSums) {
  kxtest::ResetPlatform();
  KxCategoryHits hits;
  constexpr int kThreads = 20;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hits, t] {
      // Odd i counts 7, even i counts 100 or 101 by the thread's parity: 20 * 5000 / 2 = 50000 for
      // 7, and 10 * 2500 = 25000 for each of the others.
      for (int i = 0; i < kEach; ++i) hits.Add(static_cast<KX_CATEGORY_NUMBER>(i % 2 ? 7 : 100 + t % 2));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hits.GetTotal(), static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(hits.Get(7), static_cast<std::uint32_t>(kThreads * kEach / 2));
  EXPECT_EQ(hits.Get(100), static_cast<std::uint32_t>(kThreads / 2 * kEach / 2));
  EXPECT_EQ(Text(hits), "lang=0,total=100000,7=50000,100=25000,101=25000");
  hits.Reset();
  EXPECT_EQ(Text(hits), "lang=0,total=0");
}

}  // namespace
