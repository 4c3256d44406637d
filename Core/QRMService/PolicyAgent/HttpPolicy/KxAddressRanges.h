#ifndef KXADDRESSRANGES_H
#define KXADDRESSRANGES_H

#include <algorithm>
#include <vector>

#include "KxInetAddress.h"

// Address ranges (records with inclusive `lowIP` and `highIP`) sorted by
// (lowIP, highIP), with the running largest highIP, so that the first range
// holding an address is two binary searches away. Ranges whose low address
// lies above the high one are kept and never match. Not synchronised.
template <class Entry>
class KxAddressRanges {
 public:
  void Add(const Entry& e) { m_entries.push_back(e); }
  // Sorts (equal pairs keep their order) and indexes; call once after the
  // last Add.
  void Sort() {
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
      if (a.lowIP < b.lowIP) return true;
      if (b.lowIP < a.lowIP) return false;
      return a.highIP < b.highIP;
    });
    m_maxHigh.clear();
    for (const Entry& e : m_entries) {
      m_maxHigh.push_back(m_maxHigh.empty() || m_maxHigh.back() < e.highIP ? e.highIP : m_maxHigh.back());
    }
  }
  // Index of the first range in sort order that holds `addr`, or -1.
  int Find(const KxInetAddress& addr) const {
    // Ranges [0, end) start at or below addr.
    auto end = std::upper_bound(m_entries.begin(), m_entries.end(), addr,
                                [](const KxInetAddress& a, const Entry& e) { return a < e.lowIP; });
    const std::size_t n = static_cast<std::size_t>(end - m_entries.begin());
    // The first of them whose running end reaches addr ends there itself.
    auto first = std::lower_bound(m_maxHigh.begin(), m_maxHigh.begin() + static_cast<std::ptrdiff_t>(n), addr,
                                  [](const KxInetAddress& high, const KxInetAddress& a) { return high < a; });
    const std::size_t i = static_cast<std::size_t>(first - m_maxHigh.begin());
    return i < n ? static_cast<int>(i) : -1;
  }
  const Entry& operator[](std::size_t i) const { return m_entries[i]; }
  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  void swap(KxAddressRanges& o) {
    m_entries.swap(o.m_entries);
    m_maxHigh.swap(o.m_maxHigh);
  }

 private:
  std::vector<Entry> m_entries;
  std::vector<KxInetAddress> m_maxHigh;
};

#endif
