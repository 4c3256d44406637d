#include "KxNetworkRangeMap.h"

#include <algorithm>

void KxNetworkRangeMap::Assign(const KxInetAddress& first, const KxInetAddress& last, const KxWString& name) {
  m_map[std::make_pair(first, last)] = name;
  Reindex();
}

void KxNetworkRangeMap::Swap(map_t& other) {
  m_map.swap(other);
  Reindex();
}

void KxNetworkRangeMap::Reindex() {
  m_order.clear();
  m_maxLast.clear();
  m_order.reserve(m_map.size());
  m_maxLast.reserve(m_map.size());
  for (const entry_t& e : m_map) {
    m_order.push_back(&e);
    const KxInetAddress& last = e.first.second;
    m_maxLast.push_back(m_maxLast.empty() || m_maxLast.back() < last ? last : m_maxLast.back());
  }
}

std::pair<size_t, size_t> KxNetworkRangeMap::Candidates(const KxInetAddress& addr) const {
  // Entries are sorted by first address: those starting at or before addr
  // form a prefix.
  const size_t hi = static_cast<size_t>(
      std::partition_point(m_order.begin(), m_order.end(),
                           [&](const entry_t* e) { return !(addr < e->first.first); }) -
      m_order.begin());
  // Within it, those whose running largest end is below addr end before it.
  const size_t lo = static_cast<size_t>(
      std::partition_point(m_maxLast.begin(), m_maxLast.begin() + static_cast<std::ptrdiff_t>(hi),
                           [&](const KxInetAddress& maxLast) { return maxLast < addr; }) -
      m_maxLast.begin());
  return {lo, hi};
}
