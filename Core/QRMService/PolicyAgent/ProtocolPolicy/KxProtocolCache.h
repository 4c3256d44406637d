#ifndef KXPROTOCOLCACHE_H
#define KXPROTOCOLCACHE_H

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "KxInspectable.h"
#include "KxMethodCallback.h"
#include "KxPolicyDefs.h"
#include "KxPrintSelf.h"
#include "KxProtocolPolicy.h"
#include "KxRWMutex.h"
#include "KxUser.h"

class KxPolicySetData;
class KxTimer;

// The combined protocol policy of every (source address with its port,
// user path) pair, built by the policy set on a miss. The first request
// after the set raised its protocol flush flag empties the cache; a cleanup
// on the timer every 30 s drops entries PolicyCacheTimeout seconds after
// their insertion, oldest first, stopping at the first live one. Past
// `maxEntries` entries an insertion drops the oldest.
//
// Threading: any number of threads may call GetPolicy; the timer runs
// Cleanup. The policy set is called without the cache's lock, so two
// threads missing one key both build and the later insertion wins. A
// policy handed out stays alive while its holder keeps it, whatever the
// cache drops. Exceptions of the policy set pass to the caller with the
// cache unchanged. Inspection "FilteringService.Policies.ProtocolCache".
class KxProtocolCache : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef KxProtocolPolicy::protocolPolicyRef_t protocolPolicyRef_t;
  typedef std::pair<long, protocolPolicyRef_t> ProtoCacheValue_t;  // insertion second, policy
  typedef std::unordered_map<KxPolicyDefs::cacheKey_t, ProtoCacheValue_t, KxPolicyDefs::cacheKeyHasher_t,
                             KxPolicyDefs::cacheKeyEquals_t>
      ProtoCacheMap_t;

  // Registers the cleanup on `timer`; both references must outlive the cache.
  KxProtocolCache(KxPolicySetData& policyData, KxTimer& timer,
                  std::size_t maxEntries = KxPolicyDefs::kMaxCachedPairs);
  ~KxProtocolCache() override;
  KxProtocolCache(const KxProtocolCache&) = delete;
  KxProtocolCache& operator=(const KxProtocolCache&) = delete;

  // The policy of the user and address (never empty).
  protocolPolicyRef_t GetPolicy(const KxUser& name, const KxInetAddress& ip);
  void Cleanup(KxCallback* pCallback);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // "protoCacheMapSize" and "timerListSize".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests and diagnostics.
  std::size_t Size() const;
  std::size_t TimerListSize() const;

 private:
  KxPolicySetData& m_myPolicySetData;
  KxTimer& m_myTimer;
  const std::size_t m_maxEntries;
  KxPolicyDefs::timerList_t m_timerList;
  ProtoCacheMap_t m_protoCacheMap;
  mutable KxRWMutex m_lock;
  KxMethodCallback<KxProtocolCache> m_callBack;
};

#endif
