/*
 * Asks for stripe numbers on the test thread and on eight others, and checks that they are stable
 * and distinct.
 */
#include "KxThreadStripe.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// A thread keeps its number; threads alive at once never share one.
TEST(KxThreadStripe, EachThreadKeepsANumberOfItsOwn) {
  const unsigned mine = KxThreadStripe::Index();
  EXPECT_EQ(mine, KxThreadStripe::Index());
  std::vector<unsigned> numbers(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < numbers.size(); ++t) {
    threads.emplace_back([&numbers, t] {
      // Each thread writes its own element of a presized vector, so no lock is needed; the joins
      // come before the reads.
      numbers[t] = KxThreadStripe::Index();
      EXPECT_EQ(numbers[t], KxThreadStripe::Index());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<unsigned> distinct(numbers.begin(), numbers.end());
  distinct.insert(mine);
  // Eight threads plus this one must leave nine values in the set; a shared number would collapse
  // into one.
  EXPECT_EQ(numbers.size() + 1, distinct.size());
}

}  // namespace
