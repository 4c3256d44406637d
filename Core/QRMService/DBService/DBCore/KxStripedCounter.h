#ifndef KXSTRIPEDCOUNTER_H
#define KXSTRIPEDCOUNTER_H

#include <atomic>
#include <cstdint>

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
    if (n != 0) Mine().fetch_add(n, std::memory_order_relaxed);
  }
  // Keeps the largest value seen (read it with Max).
  void Raise(std::uint64_t value) {
    std::atomic<std::uint64_t>& mine = Mine();
    std::uint64_t seen = mine.load(std::memory_order_relaxed);
    while (value > seen && !mine.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t Sum() const;
  std::uint64_t Max() const;

  // This thread's stripe number (threads are numbered as they first ask).
  static unsigned ThisThreadStripe();
  static const unsigned s_stripes = 16;

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> value{0};
  };
  std::atomic<std::uint64_t>& Mine() { return m_stripes[ThisThreadStripe() % s_stripes].value; }

  Stripe m_stripes[s_stripes];
};

#endif
