#ifndef KXSTRIPEDCOUNTER_H
#define KXSTRIPEDCOUNTER_H

#include <atomic>
#include <cstdint>

#include "KxThreadStripes.h"

// A statistics counter that lookups on many threads update without a shared
// write: each thread adds into (or raises) its own stripe, a cache line of
// its own; reading sums (or takes the largest of) the stripes. Values read
// while others count are approximate, as with any relaxed counter.
class KxStripedCounter {
 public:
  KxStripedCounter() = default;
  KxStripedCounter(const KxStripedCounter&) = delete;
  KxStripedCounter& operator=(const KxStripedCounter&) = delete;

  void Add(std::uint64_t n) {
    if (n != 0) m_stripes.Mine().fetch_add(n, std::memory_order_relaxed);
  }
  // Keeps the largest value seen (read it with Max).
  void Raise(std::uint64_t value) {
    std::atomic<std::uint64_t>& mine = m_stripes.Mine();
    std::uint64_t seen = mine.load(std::memory_order_relaxed);
    while (value > seen && !mine.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t Sum() const;
  std::uint64_t Max() const;

 private:
  KxThreadStripes<std::atomic<std::uint64_t>> m_stripes;
};

#endif
