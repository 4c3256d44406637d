#ifndef KXCACHESTATISTICS_H
#define KXCACHESTATISTICS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KxThreadStripes.h"

// The hit statistics of one block cache: requests and hits as 32-bit counts
// that restart together when a request finds 4294967294 requests counted
// (that request is then the first one counted).
//
// Threads: Count may run on any number of threads at once without a shared
// write: each thread counts into its own stripe and checks in under the lock
// only when the allowance of its stripe runs out. Allowances shrink as the
// restart nears, so with one thread the restart comes exactly on time; with
// several counting at once it may come a few requests late.
class KxCacheStatistics {
 public:
  static const std::uint32_t s_restartAt = 4294967294u;

  KxCacheStatistics();
  KxCacheStatistics(const KxCacheStatistics&) = delete;
  KxCacheStatistics& operator=(const KxCacheStatistics&) = delete;

  void Count(bool hit);
  // One consistent pair.
  void Get(std::uint32_t& hits, std::uint32_t& requests) const;
  void Set(std::uint32_t hits, std::uint32_t requests);

 private:
  struct Stripe {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> hits{0};
    // Requests this stripe may reach before it checks in.
    std::atomic<std::uint64_t> limit{0};
  };

  void CheckIn(Stripe& stripe, bool hit);
  void SumLocked(std::uint64_t& hits, std::uint64_t& requests) const;
  void GrantLocked(std::uint64_t reported);

  KxThreadStripes<Stripe> m_stripes;
  mutable std::mutex m_lock;
  // Stripe sums at the last restart (or as Set left them), under m_lock.
  std::uint64_t m_baseHits = 0;
  std::uint64_t m_baseRequests = 0;
};

#endif
