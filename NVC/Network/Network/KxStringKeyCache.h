#ifndef KXSTRINGKEYCACHE_H
#define KXSTRINGKEYCACHE_H

#include <functional>
#include <string>

#include "KxCache.h"

// Stand-in for the foundation's string hasher until it is available.
struct KxStringKeyHash {
  explicit KxStringKeyHash(unsigned long /*prime*/ = 0) {}
  size_t operator()(const std::string& s) const { return std::hash<std::string>()(s); }
};

// KxCache keyed by text (case-sensitive).
template <class Entry, class CallBack>
class KxStringKeyCache : public KxCache<std::string, Entry, KxStringKeyHash, CallBack> {
 public:
  explicit KxStringKeyCache(unsigned maxEntries)
      : KxCache<std::string, Entry, KxStringKeyHash, CallBack>(maxEntries, KxStringKeyHash(1073741827)) {}
};

#endif
