#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "KxInetAddress.h"
#include "KxWString.h"

// Address ranges (first to last address, both inclusive) with the policy
// name each is assigned to, in (first, last) order. Beside the ordered map
// it keeps, per entry in that order, the largest last address seen so far,
// so the ranges that hold an address are found by two binary searches and
// a walk over the candidates only, not over every range.
//
// Not thread-safe: the owner's lock guards it. Any change rebuilds the
// index (linear), so changes belong to loading, not to lookups.
class KxNetworkRangeMap {
 public:
  typedef std::map<std::pair<KxInetAddress, KxInetAddress>, KxWString> map_t;
  typedef map_t::value_type entry_t;

  // Adds or replaces the entry of exactly this range.
  void Assign(const KxInetAddress& first, const KxInetAddress& last, const KxWString& name);
  // Exchanges the whole table with `other`.
  void Swap(map_t& other);

  const map_t& Map() const { return m_map; }
  bool empty() const { return m_map.empty(); }

  // Calls `fn(const entry_t&)` for each range that holds `addr`, in map
  // order, while it returns true.
  template <class Fn>
  void ForEachContaining(const KxInetAddress& addr, Fn&& fn) const {
    const std::pair<size_t, size_t> span = Candidates(addr);
    for (size_t i = span.first; i < span.second; ++i) {
      if (m_order[i]->first.second < addr) continue;
      if (!fn(*m_order[i])) return;
    }
  }

 private:
  // [lo, hi) of m_order: every entry outside it starts after `addr` or
  // ends before it.
  std::pair<size_t, size_t> Candidates(const KxInetAddress& addr) const;
  void Reindex();

  map_t m_map;
  std::vector<const entry_t*> m_order;
  std::vector<KxInetAddress> m_maxLast;  // non-decreasing, parallel to m_order
};
