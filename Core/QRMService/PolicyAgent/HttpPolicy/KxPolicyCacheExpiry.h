#ifndef KXPOLICYCACHEEXPIRY_H
#define KXPOLICYCACHEEXPIRY_H

#include <cstddef>
#include <vector>

#include "KxPolicyDefs.h"
#include "KxRWMutex.h"

namespace KxPolicyDefs {

// Entries with running sessions that one trim passes over before it stops.
constexpr std::size_t kTrimPassOver = 16;

// Drops the oldest entries, from the front of `keys`, while `map` holds
// more than `limit`. Keys without an entry go on the way. An entry for which
// `keep(value)` is true stays; after kTrimPassOver of those the trim stops,
// so a front of running sessions costs little. `dropped(key)` is called for
// each dropped entry and the entry is moved into `removed`, for the caller
// to destroy after it has released the write lock it holds over both.
template <class Map, class Keep, class Dropped>
void TrimToLimit(timerList_t& keys, Map& map, std::size_t limit, std::vector<typename Map::node_type>& removed,
                 Keep keep, Dropped dropped) {
  std::size_t kept = 0;
  auto at = keys.begin();
  while (map.size() > limit && at != keys.end()) {
    auto it = map.find(*at);
    if (it != map.end()) {
      if (keep(it->second)) {
        if (++kept > kTrimPassOver) return;
        ++at;
        continue;
      }
      dropped(*at);
      removed.push_back(map.extract(it));
    }
    at = keys.erase(at);
  }
}

// The cleanup pass of the per-user caches: walks the key list from its
// oldest end under `lock`, removing expired entries (`expired(value)`) and
// keys without an entry, and stops at the first live entry. A first look
// under the read lock ends the pass when nothing is due; a front key
// without an entry is then removed alone (one per pass). Removed values are
// destroyed after the lock is released: a cached policy's destructor leaves
// the diagnostics registry, whose inspections of the cache take `lock`.
template <class Lock, class Map, class Expired>
void CleanupFromFront(Lock& lock, timerList_t& keys, Map& map, Expired expired) {
  bool staleFront = false;
  {
    KxSemReadLock<Lock> read(lock);
    if (keys.empty()) return;
    auto it = map.find(keys.front());
    if (it == map.end()) {
      staleFront = true;
    } else if (!expired(it->second)) {
      return;
    }
  }
  std::vector<typename Map::node_type> removed;
  KxSemWriteLock<Lock> write(lock);
  if (staleFront) {
    // The lock was dropped in between: look again.
    if (!keys.empty() && map.find(keys.front()) == map.end()) keys.pop_front();
    return;
  }
  while (!keys.empty()) {
    auto it = map.find(keys.front());
    if (it != map.end()) {
      if (!expired(it->second)) break;
      removed.push_back(map.extract(it));
    }
    keys.pop_front();
  }
}

}  // namespace KxPolicyDefs

#endif
