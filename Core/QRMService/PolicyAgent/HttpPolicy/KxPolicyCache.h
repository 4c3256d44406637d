#ifndef KXPOLICYCACHE_H
#define KXPOLICYCACHE_H

#include <atomic>
#include <cstddef>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KxCriticalSection.h"
#include "KxDirectoryServiceBase.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxPolicyCacheEntry.h"
#include "KxPolicyDefs.h"
#include "KxStripedRWMutex.h"
#include "KxSmartProxy.h"
#include "KxUser.h"
#include "KxWStringHasher.h"

class KxDALTConnection;
class KxPolicySetData;
class KxTimer;

// The combined HTTP policy of every (address, user) pair with its sessions,
// and the service's one cache of users' directory groups.
//
// A raised dirty flag of the policy set flushes on the next lookup (all at
// once, or lazily by expiry); entries expire PolicyCacheTimeout seconds
// after they were built and go at the next cleanup (every 30 s on the
// timer) unless a session runs. Quota ends survive flushes. Past
// `maxEntries` entries a build drops the oldest entries that have no
// session running, with their role-cache keys and their users' groups;
// the user-group cache is emptied when it would pass kMaxCachedBesidePairs
// users.
//
// Threading: every operation may be called from any thread. Lock order:
// m_lock (level KxLockLevel::kPolicyCache), then m_userGroupLock; the role
// data, the directory service and the policy model are called without any
// lock of the cache.
// KxCommException of the messaging framework and exceptions of CreatePolicy
// pass to the caller with nothing changed in the cache.
class KxPolicyCache : public kstr::diag::KxInspectable {
 public:
  typedef std::unordered_map<KxPolicyDefs::cacheKey_t, cacheEntryRef_t, KxPolicyDefs::cacheKeyHasher_t,
                             KxPolicyDefs::cacheKeyEquals_t>
      cacheMap_t;
  typedef std::vector<KxWString> GroupVec;
  typedef std::unordered_map<KxWString, GroupVec, KxWStringHasher> GroupCacheMap_t;
  typedef std::unordered_set<KxWString, KxWStringHasher> UserGroupsFailedSet_t;
  typedef std::unordered_map<KxPolicyDefs::cacheKey_t, std::time_t, KxPolicyDefs::cacheKeyHasher_t,
                             KxPolicyDefs::cacheKeyEquals_t>
      quotaMap_t;

  KxPolicyCache(KxPolicySetData& data, KxTimer& timer,
                std::size_t maxEntries = KxPolicyDefs::kMaxCachedPairs);
  ~KxPolicyCache() override;
  KxPolicyCache(const KxPolicyCache&) = delete;
  KxPolicyCache& operator=(const KxPolicyCache&) = delete;

  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  virtual void Cleanup(KxCallback* pCallback);
  // A copy of the pair's entry, found or built; `connection` may be null.
  virtual KxPolicyCacheEntry GetPolicy(const KxUser& user, const KxInetAddress& addr, KxDALTConnection* connection);
  // Deregisters the cleanup from the timer.
  virtual void Stop();
  // Continue end: `timeout`, or now plus the continue timeout when 0;
  // returns the continue timeout.
  virtual unsigned long UserContinued(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout);
  virtual void UserPassworded(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout);
  virtual void UserOverrodeAccount(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t startTime,
                                   std::uint32_t duration);
  virtual void UserQuotaed(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout);
  // True while now is before the quota end.
  virtual bool UserInQuotaSession(const KxUser& user, const KxInetAddress& sourceAddress);
  // Block-session end: `timeout` plus BlockMapTimeout.
  virtual void UserBlocked(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout);
  virtual std::time_t GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& sourceAddress);
  std::time_t GetUserAccountOverrideTimeout(const KxUser& user, const KxInetAddress& sourceAddress);
  std::uint32_t GetUserAccountOverrideDuration(const KxUser& user, const KxInetAddress& sourceAddress);
  virtual bool IsPolicyGlobal();
  // The lower-case group paths of the user, cached unless the directory
  // service was unreachable. False when it was (or the calling thread may
  // not wait on it): then `groups` is no answer, and nothing decided from
  // it may be kept as if it were.
  bool GetCachedUserGroups(const KxWString& user, GroupVec& groups);
  // Gives the entries expiry times, LazyPolicyFlushMaxEntries at a time
  // 30 s apart. Called with m_lock held for writing.
  virtual void DoLazyCacheFlush();

  // Tests and diagnostics.
  std::size_t Size();
  std::size_t TimerListSize();

 private:
  cacheEntryRef_t GetCacheEntry(const KxUser& user, const KxInetAddress& ipAddress, KxDALTConnection* connection);
  cacheEntryRef_t Lookup(const KxPolicyDefs::cacheKeyRef_t& key);
  cacheEntryRef_t BuildEntry(const KxPolicyDefs::cacheKey_t& key, const KxUser& user, KxDALTConnection* connection);
  // The group query; the result code, `groups` lower-cased.
  KxErrorCode QueryGroups(const KxWString& user, GroupVec& groups);
  // Called with m_userGroupLock held.
  void StoreGroups(const KxWString& user, const GroupVec& groups);
  void ForgetGroups(const KxWString& user);
  // A dropped pair's groups and role; called with no lock of the cache held.
  void Forget(const KxPolicyDefs::cacheKey_t& key);
  // Takes the expired entries from the front out into `dropped`; called with
  // m_lock held for writing.
  void DropExpired(std::time_t now, std::vector<cacheMap_t::node_type>& dropped);
  static bool Unreachable(KxErrorCode code) { return ((code >> 16) & 0xFFF) == 0x97; }

  KxStripedRWMutex m_lock{KxLockLevel::kPolicyCache, "KxPolicyCache::m_lock"};
  cacheMap_t m_cacheMap;
  KxPolicySetData& m_data;
  KxTimer& m_timer;
  KxMethodCallback<KxPolicyCache> m_callBack;
  KxPolicyDefs::timerList_t m_timerList;
  const std::size_t m_maxEntries;
  KxSmartProxy<KxDirectoryServiceBase> m_directoryService;
  GroupCacheMap_t m_userGroupsCache;
  KxCriticalSection m_userGroupLock;
  quotaMap_t m_quotaMap;
  UserGroupsFailedSet_t m_userGroupsFailed;  // guarded by m_userGroupLock
  // Whether m_userGroupsFailed has a user, written under m_userGroupLock: a
  // lookup looks in the set only then, so the common lookup takes no lock
  // that every lookup takes.
  std::atomic<bool> m_anyUserGroupsFailed{false};
  std::time_t m_userGroupCacheLastFlush;
  kstr::diag::KxLogger m_logger;
};

#endif
