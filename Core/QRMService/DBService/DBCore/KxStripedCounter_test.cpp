#include "KxStripedCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// More threads than stripes: every addition counts, and the largest value
// raised on any thread is kept.
TEST(KxStripedCounter, SumsAndMaximaOverThreads) {
  KxStripedCounter sum, peak;
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) sum.Add(2);
      peak.Raise(static_cast<std::uint64_t>(100 + t));
      peak.Raise(5);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(40000u, sum.Sum());
  EXPECT_EQ(119u, peak.Max());
}

}  // namespace
