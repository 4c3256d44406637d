#ifndef KXCACHE_H
#define KXCACHE_H

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

// A bounded cache: hash lookup plus a most-recently-used list. Entries expire
// when `CallBack::IsExpired(Entry&)` says so; an expired entry is dropped when
// Find meets it or when it reaches the tail under pressure (nothing sweeps).
// A full cache evicts its least recently used entry on Insert.
//
// A maximum of 0 keeps nothing: Insert stores nothing and returns false, so
// every Find misses (the safe reading of "no cache").
//
// Not thread-safe: the owner serialises every call.
template <class Key, class Entry, class Hasher, class CallBack>
class KxCache {
 public:
  explicit KxCache(unsigned maxEntries, const Hasher& hasher = Hasher())
      : m_hashTable(16, hasher), m_size(maxEntries) {}
  KxCache(const KxCache&) = delete;
  KxCache& operator=(const KxCache&) = delete;
  virtual ~KxCache() = default;

  // Copies a valid entry to `out` and makes it most recently used.
  virtual bool Find(const Key& key, Entry& out) {
    auto it = m_hashTable.find(key);
    if (it == m_hashTable.end()) {
      CountMiss();
      return false;
    }
    if (m_entryCallBack.IsExpired(it->second->second)) {
      Remove(key);
      CountMiss();
      return false;
    }
    m_list.splice(m_list.begin(), m_list, it->second);
    CountHit();
    out = it->second->second;
    return true;
  }

  // Inserts or overwrites (the entry becomes most recently used).
  virtual bool Insert(const Key& key, const Entry& value) {
    auto it = m_hashTable.find(key);
    if (it != m_hashTable.end()) {
      m_list.splice(m_list.begin(), m_list, it->second);
      it->second->second = value;
      return true;
    }
    if (m_size == 0) return false;
    if (m_entryCount >= m_size) {
      const Key victim = m_list.back().first;
      if (!Remove(victim)) return false;
    }
    m_list.emplace_front(key, value);
    m_hashTable.emplace(key, m_list.begin());
    ++m_entryCount;
    return true;
  }

  virtual bool Remove(const Key& key) {
    auto it = m_hashTable.find(key);
    if (it == m_hashTable.end()) return false;
    m_list.erase(it->second);
    m_hashTable.erase(it);
    --m_entryCount;
    return true;
  }

  // Drops every entry and zeroes the counters; the maximum stays.
  virtual void Clear(bool /*unused*/ = true) {
    m_hashTable.clear();
    m_list.clear();
    m_entryCount = m_hit = m_miss = 0;
  }

  virtual CallBack& GetCallBack() { return m_entryCallBack; }
  virtual unsigned GetCacheCount() { return m_entryCount; }
  virtual unsigned GetCacheSize() { return m_size; }
  virtual unsigned GetHitNumber() { return m_hit; }
  virtual double GetHitPercent() {
    const double total = double(m_hit) + double(m_miss);
    return total == 0 ? 0.0 : m_hit * 100.0 / total;
  }
  // Every entry, expired ones included; changes nothing.
  virtual std::vector<std::pair<Key, Entry>> GetCacheContents() {
    std::vector<std::pair<Key, Entry>> out;
    out.reserve(m_entryCount);
    for (const auto& kv : m_hashTable) out.emplace_back(kv.first, kv.second->second);
    return out;
  }

 private:
  using Node = std::pair<Key, Entry>;
  using List = std::list<Node>;

  // Counters restart from 0 once either passes 10,000,000.
  static constexpr uint32_t kCounterLimit = 10000000;
  void CountHit() {
    if (m_hit > kCounterLimit) {
      m_hit = m_miss = 0;
    } else {
      ++m_hit;
    }
  }
  void CountMiss() {
    if (m_miss > kCounterLimit) {
      m_hit = m_miss = 0;
    } else {
      ++m_miss;
    }
  }

  std::unordered_map<Key, typename List::iterator, Hasher> m_hashTable;
  List m_list;  // most recently used first
  uint32_t m_size;
  uint32_t m_entryCount = 0;
  uint32_t m_hit = 0;
  uint32_t m_miss = 0;
  CallBack m_entryCallBack;
};

#endif
