/*
 * Folds the per-thread stripes into one total or one peak, walking them while other threads may
 * still be counting.
 */
#include "KxStripedCounter.h"

#include <algorithm>


std::uint64_t KxStripedCounter::Sum() const {
  std::uint64_t sum = 0;
  for (const std::atomic<std::uint64_t>& s : m_stripes) sum += s.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t KxStripedCounter::Max() const {
  std::uint64_t most = 0;
  for (const std::atomic<std::uint64_t>& s : m_stripes) most = std::max(most, s.load(std::memory_order_relaxed));
  return most;
}
