#ifndef KXREADAFTERFETCH_H
#define KXREADAFTERFETCH_H

#include "KxStripedRWMutex.h"

// A query under `lock`'s read side that needs something a slow call answers
// (a directory, a peer): `fetch()` makes the call with no lock held and
// returns what it got; `query(fetched)` then runs under the read lock and
// its result is returned, unless `missing(fetched)` (asked under the lock)
// says the data changed meanwhile so that the fetch fell short: then the
// lock is let go, `fetch()` runs again, and so on. Exceptions of the three
// pass to the caller with the lock released.
template <class Fetch, class Missing, class Query>
auto KxReadAfterFetch(KxStripedRWMutex& lock, Fetch fetch, Missing missing, Query query) {
  auto fetched = fetch();
  for (;;) {
    {
      KxSemReadLock<KxStripedRWMutex> read(lock);
      if (!missing(fetched)) return query(fetched);
    }
    fetched = fetch();
  }
}

#endif
