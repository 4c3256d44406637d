#include "KxCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Bumps on many threads at once, each on its own stripe, read as one sum.
TEST(KxCounterTest, ManyThreadsCountTheExactSum) {
  KxCounter counter(L"Kestrion", L"Total Requests/sec", L"Total HTTP requests per second", 0, 0);
  constexpr int kThreads = 24;  // more than the stripes: threads share some
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kEach; ++i) ++counter;
      if (t % 2) counter -= 5;
      counter += 3;
      --counter;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(static_cast<std::uint32_t>(kThreads * (kEach + 2) - kThreads / 2 * 5), counter.GetCount());

  counter = 42u;  // a set value replaces every stripe's count
  EXPECT_EQ(42u, counter.GetCount());
  std::thread([&counter] { ++counter; }).join();
  EXPECT_EQ(43u, counter.GetCount());
  counter.Clear();
  EXPECT_EQ(0u, counter.GetCount());
}

}  // namespace
