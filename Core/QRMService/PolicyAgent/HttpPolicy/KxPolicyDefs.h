#ifndef KXPOLICYDEFS_H
#define KXPOLICYDEFS_H

#include <cstddef>
#include <utility>

#include "KxInetAddress.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

// Types shared by the policy caches and the role data.
namespace KxPolicyDefs {

// (client address, user path): the key of the role, policy and
// cloud-application caches.
typedef std::pair<KxInetAddress, KxWString> cacheKey_t;

// The same key borrowing its parts, for lookups that need no copy of the
// path; it must not outlive them.
struct cacheKeyRef_t {
  const KxInetAddress& first;
  const KxWString& second;
};

// Both functors also take a cacheKeyRef_t (heterogeneous lookup).
struct cacheKeyHasher_t {
  using is_transparent = void;
  std::size_t operator()(const cacheKey_t& key) const { return Hash(key.first, key.second); }
  std::size_t operator()(const cacheKeyRef_t& key) const { return Hash(key.first, key.second); }
  static std::size_t Hash(const KxInetAddress& address, const KxWString& path) {
    return KxWStringHasher(1073741827)(path) ^ KxInetAddress::Hash(address);
  }
};

// Addresses equal with their ports; paths equal code unit by code unit.
struct cacheKeyEquals_t {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return KxInetAddress::Equal(a.first, b.first) && a.second == b.second;
  }
};

}  // namespace KxPolicyDefs

#endif
