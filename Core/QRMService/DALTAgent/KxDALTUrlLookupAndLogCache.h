#ifndef KXDALTURLLOOKUPANDLOGCACHE_H
#define KXDALTURLLOOKUPANDLOGCACHE_H

#include "KxDALTUrlLookupCache.h"

// Type 139: the cache lookup of type 138 whose every successful lookup is
// queued for logging, with the user name as sent, before the reply.
class KxDALTUrlLookupAndLogCache : public KxDALTUrlLookupCache {
 public:
  using KxDALTUrlLookupCache::KxDALTUrlLookupCache;
  int lookup() override;
};

#endif
