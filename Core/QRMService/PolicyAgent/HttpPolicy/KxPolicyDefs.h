#ifndef KXPOLICYDEFS_H
#define KXPOLICYDEFS_H

#include <cstddef>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "KxInetAddress.h"
#include "KxSmartPointer.h"
#include "KxWString.h"
#include "KxWStringHasher.h"

class KxProtocolRuleSet;

// Types shared by the policy caches and the role data.
namespace KxPolicyDefs {

// How a request under a category, cloud application or protocol rule is
// answered. Between BLOCK and PERMIT a lower value is more restrictive.
enum KxBlockingMode {
  BLOCK = 0,
  DEFER = 1,
  QUOTA = 2,
  CONTINUE = 3,
  PERMIT = 4,
  CLOUDAPP_BLOCK = 5,
  CLOUDAPP_PERMIT = 6,
  CLOUDAPP_NO_POLICY_MATCH = 7,
};

// Which bandwidth limits apply (a two-bit set).
enum KxBandwidthMode { NONE = 0, PROTOCOL = 1, NETWORK = 2, BOTH = 3 };

// Names of the blocking modes, indexed by value.
extern const char* const blockingModeDesc[8];

// Names in use during a load, ordered.
typedef std::set<KxWString> cacheNameSet_t;

typedef KxSmartPointer<KxProtocolRuleSet, DefaultReaper<KxProtocolRuleSet> > RuleSetRef_t;
// Protocol-set name to rule set.
typedef std::unordered_map<KxWString, RuleSetRef_t, KxWStringHasher> ProtocolMgtSetDefn_t;

// (client address, user path): the key of the role, policy and
// cloud-application caches.
typedef std::pair<KxInetAddress, KxWString> cacheKey_t;

// Keys in order of insertion (the policy cache's expiry order).
typedef std::deque<cacheKey_t> timerList_t;

// The most entries each per-pair cache keeps. Entries otherwise live
// PolicyCacheTimeout seconds (3 hours by default), so a stream of new
// (address, user) pairs would grow the service without end; past the bound
// the oldest entries go, and a dropped pair's next request builds its entry
// again.
constexpr std::size_t kMaxCachedPairs = 200000;
// The caches beside them (role lookups, user groups) lose their entries
// with the policy cache's pairs; past this size, reached only by lookups
// from elsewhere, they are emptied.
constexpr std::size_t kMaxCachedBesidePairs = 2 * kMaxCachedPairs;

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
