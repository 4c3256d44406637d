/*
 * Keys a KxCache by std::string, leaving the caching itself to the base and adding just a
 * constructor that supplies the hasher.
 */
#ifndef KXSTRINGKEYCACHE_H
#define KXSTRINGKEYCACHE_H

#include <string>

#include "KxCache.h"
#include "KxStringHasher.h"

// KxCache keyed by text (case-sensitive).
template <class Entry, class CallBack>
class KxStringKeyCache : public KxCache<std::string, Entry, KxStringHasher, CallBack> {
 public:
  explicit KxStringKeyCache(unsigned maxEntries)
      : KxCache<std::string, Entry, KxStringHasher, CallBack>(maxEntries, KxStringHasher(1073741827)) {}
};

#endif
