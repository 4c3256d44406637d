/*
 * Counts cache requests and hits in per-thread stripes and reports them as totals since the last
 * restart. Count normally touches just its own stripe; once that stripe reaches its limit, CheckIn
 * takes the lock, sums the stripes, restarts if due and hands out new limits. Stripe counters only
 * grow, so a restart or Set moves the bases that SumLocked subtracts.
 */
#include "KxCacheStatistics.h"

#include <algorithm>


KxCacheStatistics::KxCacheStatistics() {
  std::lock_guard<std::mutex> lock(m_lock);
  GrantLocked(0);
}

void KxCacheStatistics::Count(bool hit) {
  Stripe& stripe = m_stripes.Mine();
  if (stripe.requests.load(std::memory_order_relaxed) >= stripe.limit.load(std::memory_order_relaxed)) {
    CheckIn(stripe, hit);
    return;
  }
  stripe.requests.fetch_add(1, std::memory_order_relaxed);
  if (hit) stripe.hits.fetch_add(1, std::memory_order_relaxed);
}

void KxCacheStatistics::CheckIn(Stripe& stripe, bool hit) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::uint64_t hits, requests;
  SumLocked(hits, requests);
  if (requests >= s_restartAt) {
    m_baseHits += hits;
    m_baseRequests += requests;
    requests = 0;
  }
  // Counted after the restart test, so the request that triggers a restart becomes number 1 of the
  // new period.
  stripe.requests.fetch_add(1, std::memory_order_relaxed);
  if (hit) stripe.hits.fetch_add(1, std::memory_order_relaxed);
  GrantLocked(requests + 1);
}

void KxCacheStatistics::SumLocked(std::uint64_t& hits, std::uint64_t& requests) const {
  // Hits before requests: a request is counted before its hit, so the pair
  // read never shows more hits than requests.
  hits = 0;
  for (const Stripe& s : m_stripes) hits += s.hits.load(std::memory_order_relaxed);
  requests = 0;
  for (const Stripe& s : m_stripes) requests += s.requests.load(std::memory_order_relaxed);
  hits -= m_baseHits;
  requests -= m_baseRequests;
}

void KxCacheStatistics::GrantLocked(std::uint64_t reported) {
  // Every stripe together may take at most half of what is left before the
  // restart; near it each request checks in.
  const std::uint64_t left = reported < s_restartAt ? s_restartAt - reported : 0;
  // With 8 stripes and 160 requests left, each gets 160 / 16 = 10, together 80. Below 16 left the
  // allowance is 0, so the limit equals the current count and the next Count checks in.
  const std::uint64_t allowance = left / (2 * KxThreadStripes<Stripe>::kCount);
  for (Stripe& s : m_stripes) {
    s.limit.store(s.requests.load(std::memory_order_relaxed) + allowance, std::memory_order_relaxed);
  }
}

void KxCacheStatistics::Get(std::uint32_t& hits, std::uint32_t& requests) const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::uint64_t h, r;
  SumLocked(h, r);
  r = std::min<std::uint64_t>(r, s_restartAt);
  requests = static_cast<std::uint32_t>(r);
  hits = static_cast<std::uint32_t>(std::min(h, r));
}

void KxCacheStatistics::Set(std::uint32_t hits, std::uint32_t requests) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_baseHits = m_baseRequests = 0;
  std::uint64_t h, r;
  SumLocked(h, r);
  // May wrap below zero, which unsigned arithmetic undoes: with a raw sum of 5 and hits = 100 the
  // base is 2^64 - 95, and 5 minus that gives 100 again.
  m_baseHits = h - hits;
  m_baseRequests = r - requests;
  GrantLocked(requests);
}
