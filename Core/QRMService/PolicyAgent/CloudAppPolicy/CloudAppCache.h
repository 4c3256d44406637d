#ifndef CLOUDAPPCACHE_H
#define CLOUDAPPCACHE_H

#include <cstddef>
#include <unordered_map>

#include "CloudAppCacheEntry.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxPolicyDefs.h"
#include "KxStripedRWMutex.h"
#include "KxUser.h"

class KxDALTConnection;
class KxPolicySetData;
class KxTimer;

// The cloud-application policy of every (address with its port, user path)
// pair, built by the policy set on a miss. The first request after the set
// raised its cloud-application flush flag empties the cache. A cleanup on
// the timer every 30 s removes, from the oldest end of the order list,
// entries whose stamp is PolicyCacheTimeout seconds or more in the past,
// stopping at the first live one; an entry is returned whatever its age
// until then. Past `maxEntries` entries a build drops the oldest.
//
// Threading: any number of threads may call GetPolicy; the timer runs
// Cleanup. A hit takes the read lock only (nothing records use, so readers
// never wait on each other); the write lock is taken to store a build, to
// drop the oldest pairs and for the flush (once per raised flag: the flag is
// read without the lock and checked again under it). The policy set is
// called without the lock, so two threads missing one key both build and
// the later store wins (the key is listed twice). Exceptions of the policy
// set pass to the caller. Inspection "FilteringService.Policies.CloudAppCache",
// log "FilteringService.CloudAppPolicies.Lookup".
class CloudAppCache : public kstr::diag::KxInspectable {
 public:
  typedef std::unordered_map<KxPolicyDefs::cacheKey_t, CloudAppCacheEntryRef_t, KxPolicyDefs::cacheKeyHasher_t,
                             KxPolicyDefs::cacheKeyEquals_t>
      CloudAppCacheMap_t;

  // Registers the cleanup on `timer`; both must outlive the cache.
  CloudAppCache(KxPolicySetData& setData, KxTimer& timer,
                std::size_t maxEntries = KxPolicyDefs::kMaxCachedPairs);
  virtual ~CloudAppCache();
  CloudAppCache(const CloudAppCache&) = delete;
  CloudAppCache& operator=(const CloudAppCache&) = delete;

  // A copy of the pair's entry, built on a miss; `connection` may be null.
  virtual CloudAppCacheEntry GetPolicy(const KxUser& user, const KxInetAddress& ip, KxDALTConnection* connection);
  void Cleanup(KxCallback* pCallback);
  // "CloudAppTimerListSize" and "CloudAppCacheMap".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests and diagnostics.
  std::size_t Size() const;
  std::size_t TimerListSize() const;

 private:
  // Empties the cache when the policy set raised its flag; write lock.
  void FlushIfDirty();
  // Builds the pair's entry without the lock and stores it under it.
  CloudAppCacheEntryRef_t Build(const KxUser& user, const KxInetAddress& ip, KxDALTConnection* connection);

  mutable KxStripedRWMutex m_lock{KxLockLevel::kCloudAppCache, "CloudAppCache::m_lock"};
  CloudAppCacheMap_t m_cloudAppCacheMap;
  KxPolicySetData& m_setData;
  KxTimer& m_timer;
  KxMethodCallback<CloudAppCache> m_callBack;
  const std::size_t m_maxEntries;
  KxPolicyDefs::timerList_t m_timerList;
  kstr::diag::KxLogger m_logger;
};

#endif
