#include "KxStripedCounter.h"

#include <algorithm>

#include "KxThreadStripe.h"

unsigned KxStripedCounter::ThisThreadStripe() { return KxThreadStripe::Index(); }

std::uint64_t KxStripedCounter::Sum() const {
  std::uint64_t sum = 0;
  for (const Stripe& s : m_stripes) sum += s.value.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t KxStripedCounter::Max() const {
  std::uint64_t most = 0;
  for (const Stripe& s : m_stripes) most = std::max(most, s.value.load(std::memory_order_relaxed));
  return most;
}
