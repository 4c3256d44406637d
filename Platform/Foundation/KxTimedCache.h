#ifndef KXTIMEDCACHE_H
#define KXTIMEDCACHE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "Clock.h"

// A bounded cache whose entries count only for a while after they were stored.
//
// - At most `maxEntries` entries (0 keeps nothing); inserting a new key into a
//   full cache first drops the least recently used entry.
// - An entry counts while it is at most `timeoutSeconds` old, its age taken
//   from kstr::Clock at the time it was stored; finding it does not renew it.
//   An entry found too old is removed and the find is a miss. Nothing sweeps.
// - A hit makes the entry most recently used; inserting a present key
//   replaces its value and its time and makes it most recently used.
// - Hits and misses are counted; when either passes kCounterLimit both go
//   back to 0.
//
// Thread-safe: every operation holds the cache's own lock (any type with
// lock()/unlock()); values are copied out under it.
template <class Key, class Value, class Hasher = std::hash<Key>, class Lock = std::mutex>
class KxTimedCache {
 public:
  static constexpr std::uint32_t kCounterLimit = 10000000;

  KxTimedCache(unsigned maxEntries, unsigned timeoutSeconds)
      : m_maxEntries(maxEntries), m_timeout(timeoutSeconds) {}
  KxTimedCache(const KxTimedCache&) = delete;
  KxTimedCache& operator=(const KxTimedCache&) = delete;

  // Copies the value of a live entry to `out`; false on a miss.
  bool Find(const Key& key, Value& out) {
    std::lock_guard<Lock> guard(m_lock);
    auto it = m_index.find(key);
    if (it == m_index.end()) {
      Count(m_misses);
      return false;
    }
    if (Expired(it->second->m_stored)) {
      m_list.erase(it->second);
      m_index.erase(it);
      Count(m_misses);
      return false;
    }
    m_list.splice(m_list.begin(), m_list, it->second);
    Count(m_hits);
    out = it->second->m_value;
    return true;
  }

  // Stores `value` under `key` with the current time.
  void Insert(const Key& key, const Value& value) {
    const std::time_t now = kstr::Clock::Time();
    std::lock_guard<Lock> guard(m_lock);
    auto it = m_index.find(key);
    if (it != m_index.end()) {
      it->second->m_value = value;
      it->second->m_stored = now;
      m_list.splice(m_list.begin(), m_list, it->second);
      return;
    }
    if (m_maxEntries == 0) return;
    if (m_index.size() >= m_maxEntries) {
      m_index.erase(m_list.back().m_key);
      m_list.pop_back();
    }
    m_list.push_front(Entry{key, value, now});
    m_index.emplace(key, m_list.begin());
  }

  std::size_t Size() const {
    std::lock_guard<Lock> guard(m_lock);
    return m_index.size();
  }
  std::uint32_t Hits() const {
    std::lock_guard<Lock> guard(m_lock);
    return m_hits;
  }
  std::uint32_t Misses() const {
    std::lock_guard<Lock> guard(m_lock);
    return m_misses;
  }
  unsigned MaxEntries() const { return m_maxEntries; }
  unsigned Timeout() const { return m_timeout; }

 private:
  struct Entry {
    Key m_key;
    Value m_value;
    std::time_t m_stored;
  };
  typedef std::list<Entry> List;

  bool Expired(std::time_t stored) const {
    // A clock set back makes the age negative: the entry still counts.
    return kstr::Clock::Time() - stored > static_cast<std::time_t>(m_timeout);
  }
  void Count(std::uint32_t& counter) {
    if (++counter > kCounterLimit) m_hits = m_misses = 0;
  }

  const unsigned m_maxEntries;
  const unsigned m_timeout;
  mutable Lock m_lock;
  List m_list;  // most recently used first
  std::unordered_map<Key, typename List::iterator, Hasher> m_index;
  std::uint32_t m_hits = 0;
  std::uint32_t m_misses = 0;
};

#endif
