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

struct cacheKeyHasher_t {
  std::size_t operator()(const cacheKey_t& key) const {
    return KxWStringHasher(1073741827)(key.second) ^ KxInetAddress::Hash(key.first);
  }
};

// Addresses equal with their ports; paths equal code unit by code unit.
struct cacheKeyEquals_t {
  bool operator()(const cacheKey_t& a, const cacheKey_t& b) const {
    return KxInetAddress::Equal(a.first, b.first) && a.second == b.second;
  }
};

}  // namespace KxPolicyDefs

#endif
