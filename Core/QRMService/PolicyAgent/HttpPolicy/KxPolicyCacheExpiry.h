#ifndef KXPOLICYCACHEEXPIRY_H
#define KXPOLICYCACHEEXPIRY_H

#include <vector>

#include "KxPolicyDefs.h"
#include "KxRWMutex.h"

namespace KxPolicyDefs {

// The cleanup pass of the per-user caches: walks the key list from its
// oldest end under `lock`, removing expired entries (`expired(value)`) and
// keys without an entry, and stops at the first live entry. A first look
// under the read lock ends the pass when nothing is due; a front key
// without an entry is then removed alone (one per pass). Removed values are
// destroyed after the lock is released: a cached policy's destructor leaves
// the diagnostics registry, whose inspections of the cache take `lock`.
template <class Map, class Expired>
void CleanupFromFront(KxRWMutex& lock, timerList_t& keys, Map& map, Expired expired) {
  bool staleFront = false;
  {
    KxSemReadLock<KxRWMutex> read(lock);
    if (keys.empty()) return;
    auto it = map.find(keys.front());
    if (it == map.end()) {
      staleFront = true;
    } else if (!expired(it->second)) {
      return;
    }
  }
  std::vector<typename Map::node_type> removed;
  KxSemWriteLock<KxRWMutex> write(lock);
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
