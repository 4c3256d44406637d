/*
 * Caches the policy built for each pair of user path and address, together with the user's groups
 * and the times of continue, quota, password and account overrides. GetCacheEntry is the centre:
 * it flushes after a policy change, retries failed group queries, and returns a cached entry or
 * has BuildEntry make one. A timer runs Cleanup, which drops expired entries from the front of the
 * timer list. m_lock guards the entries, the timer list and the saved quotas, m_userGroupLock the
 * group data; where both are held, m_lock is taken first. Directory queries and policy creation
 * run with neither held by this class.
 */
#include "KxPolicyCache.h"

#include <mutex>
#include <sstream>

#include "Clock.h"
#include "KxDALTConnection.h"
#include "KxDiagManager.h"
#include "KxGroup.h"
#include "KxInspector.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxPolicyCacheExpiry.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxTimer.h"
#include "KxUTF8String.h"

namespace {
// What an unreachable directory answers (facility 0x97).
constexpr KxErrorCode kDirectoryNotAsked = KxErrorCode{0x97} << 16;
const char kPolicyCacheInspectName[] = "FilteringService.Policies.PolicyCache";
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;
}  // namespace

KxPolicyCache::KxPolicyCache(KxPolicySetData& data, KxTimer& timer, std::size_t maxEntries)
    : m_data(data),
      m_timer(timer),
      m_callBack(this, &KxPolicyCache::Cleanup),
      m_maxEntries(maxEntries),
      m_userGroupCacheLastFlush(kstr::Clock::Time()),
      m_logger("FilteringService.Policies.Lookup") {
  kstr::diag::KxDiagManager::AddInspectable(kPolicyCacheInspectName, this);
  // From here on the timer can call Cleanup, so everything Cleanup uses has to be initialized
  // before this.
  m_timer.RegisterRequest(static_cast<uint32_t>(KxPolicyAgent::s_policyCacheTimeCycle * 1000), KxTimer::CONTINUOUS,
                          m_callBack);
}

// The diagnostics manager and the timer both hold pointers into this object, so both are told
// before the members go away.
KxPolicyCache::~KxPolicyCache() {
  kstr::diag::KxDiagManager::RemoveInspectable(kPolicyCacheInspectName, this);
  Stop();
}

void KxPolicyCache::Stop() { m_timer.DeregisterRequest(&m_callBack); }

bool KxPolicyCache::IsPolicyGlobal() { return m_data.IsPolicyGlobal(); }

// Hands out a copy of the entry, whereas the User methods below write to the cached entry itself.
KxPolicyCacheEntry KxPolicyCache::GetPolicy(const KxUser& user, const KxInetAddress& addr,
                                            KxDALTConnection* connection) {
  return *GetCacheEntry(user, addr, connection);
}

// The reference is copied under the read lock, while no writer can erase the map node it comes
// from. A miss gives an empty reference.
cacheEntryRef_t KxPolicyCache::Lookup(const KxPolicyDefs::cacheKeyRef_t& key) {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  auto it = m_cacheMap.find(key);
  return it == m_cacheMap.end() ? cacheEntryRef_t() : it->second;
}

// The caller holds m_userGroupLock. Only a user not yet stored can empty a full cache; refreshing
// a known one leaves the others in place.
void KxPolicyCache::StoreGroups(const KxWString& user, const GroupVec& groups) {
  // Users asked for outside the policy cache's own pairs are bounded by
  // emptying the cache; a dropped user costs one more directory query.
  if (m_userGroupsCache.size() >= KxPolicyDefs::kMaxCachedBesidePairs && m_userGroupsCache.count(user) == 0) {
    m_userGroupsCache.clear();
  }
  m_userGroupsCache[user] = groups;
}

// Takes the group lock itself, unlike StoreGroups. A mark in m_userGroupsFailed is left as it is.
void KxPolicyCache::ForgetGroups(const KxWString& user) {
  std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
  m_userGroupsCache.erase(user);
}

cacheEntryRef_t KxPolicyCache::GetCacheEntry(const KxUser& user, const KxInetAddress& ipAddress,
                                             KxDALTConnection* connection) {
  // Borrowed: a hit copies no part of the key; only a new entry owns one.
  const KxPolicyDefs::cacheKeyRef_t key{ipAddress, user.getPath()};
  const auto owned = [&key] { return KxPolicyDefs::cacheKey_t(key.first, key.second); };
  // Tested without the lock to keep the usual path cheap, then again under it, so that of several
  // threads arriving after one change a single one flushes. The others leave the block and build
  // their own entries.
  if (m_data.GetDirty()) {
    {
      KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
      if (m_data.GetDirty()) {
        // A full flush destroys the entries, but a running quota session has to outlast a policy
        // change. Its end time waits in m_quotaMap until BuildEntry puts it into the new entry.
        for (const auto& item : m_cacheMap) {
          const std::time_t quota = item.second->GetQuotaTimeout();
          if (quota != 0) m_quotaMap.emplace(item.first, quota);  // a saved value stays
        }
        const bool lazy = KxQRMSvrIniParameters::getLazyPolicyFlush();
        if (!lazy) {
          DIAG_LOG(m_logger, LV_DEBUG, "KxPolicyCache: performing FullCacheFlush");
          m_cacheMap.clear();
          m_timerList.clear();
        }
        const std::time_t now = kstr::Clock::Time();
        const int groupTimeout = KxQRMSvrIniParameters::getUserGroupCacheTimeout();
        {
          std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
          // Groups are flushed less often than policies. With a timeout of 3600, a policy change
          // 3600 seconds after the last flush keeps them and one at 3601 drops them; with 0 every
          // such flush drops them.
          if (groupTimeout == 0 || now - m_userGroupCacheLastFlush > groupTimeout) {
            DIAG_LOG(m_logger, LV_DEBUG, "KxPolicyCache: performing GroupCacheFlush");
            m_userGroupsCache.clear();
            m_userGroupsFailed.clear();
            m_anyUserGroupsFailed.store(false, std::memory_order_relaxed);
            m_userGroupCacheLastFlush = now;
          } else {
            DIAG_LOG(m_logger, LV_DEBUG,
                     "KxPolicyCache: GroupCacheFlush timer " << (groupTimeout + m_userGroupCacheLastFlush - now)
                                                             << " sec remaining");
          }
        }
        // Cleared before a policy is built, so a change that marks the data dirty during the build
        // leads to another flush on the next call.
        m_data.SetDirty(false);
        if (lazy) {
          DIAG_LOG(m_logger, LV_DEBUG, "KxPolicyCache: performing LazyCacheFlush");
          DoLazyCacheFlush();
          // After a lazy flush the old entry still serves this request; it is replaced once its
          // shortened life has ended.
          auto it = m_cacheMap.find(key);
          if (it != m_cacheMap.end()) return it->second;
        }
      }
    }
    // Outside the block above, because BuildEntry takes m_lock for writing itself. Forgetting the
    // groups first makes a group request during the build go to the directory again.
    ForgetGroups(key.second);
    return BuildEntry(owned(), user, connection);
  }
  bool failed = false;
  // The flag spares the group lock while no user is marked as failed. It is only a hint: the set,
  // read under the lock, decides.
  if (m_anyUserGroupsFailed.load(std::memory_order_relaxed)) {
    std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
    failed = m_userGroupsFailed.count(key.second) > 0;
  }
  if (failed) {
    GroupVec groups;
    const KxErrorCode code = QueryGroups(key.second, groups);
    // With the directory still out of reach, an existing entry is better than a rebuild that would
    // know no more about the groups. The failed mark stays, so the next call tries again.
    if (Unreachable(code)) {
      cacheEntryRef_t found = Lookup(key);
      return found.Get() ? found : BuildEntry(owned(), user, connection);
    }
    {
      std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
      StoreGroups(key.second, groups);
      m_userGroupsFailed.erase(key.second);
      // Recomputed under the lock, since other users may still be marked.
      m_anyUserGroupsFailed.store(!m_userGroupsFailed.empty(), std::memory_order_relaxed);
    }
    {
      // The cached entry may date from a time when the groups were unknown. Once it is erased,
      // other threads miss it too instead of going on with it.
      KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
      auto stale = m_cacheMap.find(key);
      if (stale != m_cacheMap.end()) m_cacheMap.erase(stale);
    }
    return BuildEntry(owned(), user, connection);
  }
  cacheEntryRef_t found = Lookup(key);
  if (found.Get()) return found;
  ForgetGroups(key.second);
  return BuildEntry(owned(), user, connection);
}

// The policy is created before m_lock is taken, so a slow build does not hold up lookups. Two
// threads may therefore build the same pair at once; the later one replaces the earlier entry in
// the map. A null connection only skips the notification here and is passed on to CreatePolicy.
cacheEntryRef_t KxPolicyCache::BuildEntry(const KxPolicyDefs::cacheKey_t& key, const KxUser& user,
                                          KxDALTConnection* connection) {
  if (connection) connection->creatingPolicy();
  const KxPolicyCacheEntry::policyRef_t policy = m_data.CreatePolicy(user, key.first, connection, false);
  cacheEntryRef_t entry(new KxPolicyCacheEntry());
  entry->SetPolicy(policy);
  std::vector<cacheMap_t::node_type> dropped;  // forgotten and destroyed after the lock
  {
    KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
    // A quota saved by a flush is used once and then removed. Only if it gives no time does the
    // entry about to be replaced pass on its own, so a rebuild does not end a quota session.
    auto saved = m_quotaMap.find(key);
    if (saved != m_quotaMap.end()) {
      entry->SetQuotaTimeout(saved->second);
      m_quotaMap.erase(saved);
    }
    auto it = m_cacheMap.find(key);
    if (it != m_cacheMap.end()) {
      if (entry->GetQuotaTimeout() == 0) entry->SetQuotaTimeout(it->second->GetQuotaTimeout());
      it->second = entry;
    } else {
      m_cacheMap.emplace(key, entry);
    }
    // Appended at the end, which keeps the list in order of building; Cleanup relies on that when
    // it looks at the front first.
    m_timerList.push_back(key);
    // With a limit of 1000, the 1001st entry starts the trimming.
    if (m_cacheMap.size() > m_maxEntries) {
      KxPolicyDefs::TrimToLimit(
          m_timerList, m_cacheMap, m_maxEntries, dropped, [](const cacheEntryRef_t& e) { return !e->Removeable(); },
          [](const KxPolicyDefs::cacheKey_t&) {});
    }
  }
  for (const cacheMap_t::node_type& gone : dropped) Forget(gone.key());
  return entry;
}

// Call without m_lock, as this takes the group lock and calls into the role agent. Groups are kept
// per user, not per pair: dropping a user's entry for one address also makes the next group
// request for another address ask the directory.
void KxPolicyCache::Forget(const KxPolicyDefs::cacheKey_t& key) {
  ForgetGroups(key.second);
  if (KxRoleAgent* roles = KxRoleAgent::itself()) roles->clearRolekeyFromCache(key);
}

// The caller holds m_lock for writing. Expiry is spread out so that the entries are not all
// rebuilt at once. With a maximum of 2 and five entries that accept the new time, the ttl values
// are 0, 0, 30, 30 and 60 seconds; with a maximum of 0 or less all get 0. The ttl grows along the
// list, so the front still expires first.
void KxPolicyCache::DoLazyCacheFlush() {
  DIAG_LOG(m_logger, LV_DEBUG, "KxPolicyCache::DoLazyCacheFlush");
  int ttl = 0, count = 0;
  const int max = KxQRMSvrIniParameters::getLazyPolicyFlushMaxEntries();
  for (const KxPolicyDefs::cacheKey_t& key : m_timerList) {
    auto it = m_cacheMap.find(key);
    if (it == m_cacheMap.end()) continue;
    DIAG_LOG(m_logger, LV_DEBUG,
             "EXPIRING: " << key.first.ToString() << "," << makeString(key.second) << ":\tttl = " << ttl
                          << " seconds.");
    // Entries whose expiration was not changed use up no place in the current batch.
    if (it->second->SetExpiration(ttl)) ++count;
    if (max > 0 && count >= max) {
      count = 0;
      ttl += 30;
    }
  }
}

KxErrorCode KxPolicyCache::QueryGroups(const KxWString& user, GroupVec& groups) {
  // A thread that must not wait on the directory hands the request on, or
  // finds the directory unreachable (KxOutsideWait).
  if (!KxOutsideWait::Allowed("directory")) return kDirectoryNotAsked;
  const KxErrorCode code = m_directoryService->GetUserGroups(user, groups);
  // Brings the names into the form KxPasswordOverriders uses for the keys of its group map; other
  // spellings would not be found there.
  for (KxWString& group : groups) group = KxGroup(group).getLowerPath();
  return code;
}

// The directory is asked between two locked sections, so a slow answer does not block other users'
// lookups. Two threads may ask for the same user, and the later answer stays. Any code that does
// not count as unreachable is taken as an answer and its list is cached.
bool KxPolicyCache::GetCachedUserGroups(const KxWString& user, GroupVec& groups) {
  {
    std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
    auto it = m_userGroupsCache.find(user);
    if (it != m_userGroupsCache.end()) {
      groups = it->second;
      return true;
    }
  }
  const KxErrorCode code = QueryGroups(user, groups);
  std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
  if (!Unreachable(code)) {
    StoreGroups(user, groups);
    return true;
  }
  DIAG_LOG(m_logger, LV_INFO, "KxPolicyCache::GetCachedUserGroups: GetUserGroups failed for " << makeString(user));
  // The mark makes the next GetCacheEntry for this user query the directory again, even if a
  // policy is already cached.
  m_userGroupsFailed.insert(user);
  m_anyUserGroupsFailed.store(true, std::memory_order_relaxed);
  return false;
}

// Looks only at the front under the read lock, so a run with nothing to do never blocks lookups.
void KxPolicyCache::Cleanup(KxCallback*) {
  const std::time_t now = kstr::Clock::Time();
  bool staleFront = false;
  {
    KxSemReadLock<KxStripedRWMutex> lock(m_lock);
    if (m_timerList.empty()) return;
    auto it = m_cacheMap.find(m_timerList.front());
    if (it == m_cacheMap.end()) {
      staleFront = true;
    } else if (!it->second->Expired(now)) {
      return;
    }
  }
  // The role data and the group cache forget the dropped pairs after the
  // lock: lookups never wait for their locks behind this one.
  std::vector<cacheMap_t::node_type> dropped;
  {
    KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
    if (staleFront) {
      // The list may have changed between the two locks, so the front is tested again before it is
      // removed. One such key goes per run.
      if (!m_timerList.empty() && m_cacheMap.find(m_timerList.front()) == m_cacheMap.end()) m_timerList.pop_front();
      return;
    }
    DropExpired(now, dropped);
  }
  for (const cacheMap_t::node_type& gone : dropped) Forget(gone.key());
}

// The caller holds m_lock for writing. The scan stops at the first entry that has not expired,
// trusting the list order. An expired entry that may not be removed yet is stepped over and stays
// for a later run.
void KxPolicyCache::DropExpired(std::time_t now, std::vector<cacheMap_t::node_type>& dropped) {
  for (std::size_t i = 0; i < m_timerList.size();) {
    // Refers into the list, so it must not be used after the erase calls below.
    const KxPolicyDefs::cacheKey_t& key = m_timerList[i];
    auto it = m_cacheMap.find(key);
    if (it == m_cacheMap.end()) {
      m_timerList.erase(m_timerList.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!it->second->Expired(now)) break;
    if (!it->second->Removeable()) {
      ++i;
      continue;
    }
    // Extracting the node keeps key and entry alive without copying, so the caller can still read
    // the key after the lock is released.
    dropped.push_back(m_cacheMap.extract(it));
    m_timerList.erase(m_timerList.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// A timeout other than 0 is taken as the end time itself. With 0 the end is counted from now: at
// time 1000 with a continue timeout of 60 it is 1060. The configured length is returned in both
// cases.
unsigned long KxPolicyCache::UserContinued(const KxUser& user, const KxInetAddress& sourceAddress,
                                           std::time_t timeout) {
  cacheEntryRef_t entry = GetCacheEntry(user, sourceAddress, nullptr);
  const unsigned long continueTimeout = m_data.GetContinueTimeout();
  entry->SetContinueTimeout(timeout != 0 ? timeout
                                         : kstr::Clock::Time() + static_cast<std::time_t>(continueTimeout));
  return continueTimeout;
}

void KxPolicyCache::UserPassworded(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout) {
  GetCacheEntry(user, sourceAddress, nullptr)->SetPasswordOverrideTimeout(timeout);
}

// The end time is stored ready for comparison, 1000 + 600 = 1600 for example, and the duration
// beside it, since the start time is not kept.
void KxPolicyCache::UserOverrodeAccount(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t startTime,
                                        std::uint32_t duration) {
  cacheEntryRef_t entry = GetCacheEntry(user, sourceAddress, nullptr);
  entry->SetUserAccountOverrideTimeout(startTime + static_cast<std::time_t>(duration));
  entry->SetUserAccountOverrideDuration(duration);
}

void KxPolicyCache::UserQuotaed(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout) {
  GetCacheEntry(user, sourceAddress, nullptr)->SetQuotaTimeout(timeout);
}

// The session is over in the very second of its timeout. Like the other queries here, this builds
// an entry when the pair has none.
bool KxPolicyCache::UserInQuotaSession(const KxUser& user, const KxInetAddress& sourceAddress) {
  return kstr::Clock::Time() < GetCacheEntry(user, sourceAddress, nullptr)->GetQuotaTimeout();
}

// The given time is the base; the configured block time is added to it, so 5000 with a setting of
// 30 ends at 5030.
void KxPolicyCache::UserBlocked(const KxUser& user, const KxInetAddress& sourceAddress, std::time_t timeout) {
  GetCacheEntry(user, sourceAddress, nullptr)
      ->SetBlockSessionTimeout(timeout + KxQRMSvrIniParameters::getBlockMapTimeout());
}

std::time_t KxPolicyCache::GetUsersLastQuotaSessionTimeout(const KxUser& user, const KxInetAddress& sourceAddress) {
  return GetCacheEntry(user, sourceAddress, nullptr)->GetQuotaTimeout();
}

std::time_t KxPolicyCache::GetUserAccountOverrideTimeout(const KxUser& user, const KxInetAddress& sourceAddress) {
  return GetCacheEntry(user, sourceAddress, nullptr)->GetUserAccountOverrideTimeout();
}

std::uint32_t KxPolicyCache::GetUserAccountOverrideDuration(const KxUser& user, const KxInetAddress& sourceAddress) {
  return GetCacheEntry(user, sourceAddress, nullptr)->GetUserAccountOverrideDuration();
}

std::size_t KxPolicyCache::Size() {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_cacheMap.size();
}

// Can differ from Size, because every build appends its key, even when it replaces an entry.
std::size_t KxPolicyCache::TimerListSize() {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_timerList.size();
}

// The texts are put together under the locks and the long values reported after their release,
// which keeps the locked sections short.
void KxPolicyCache::HandleInspection(kstr::diag::KxInspector& inspector) {
  const int cacheLife = KxQRMSvrIniParameters::getPolicyCacheTimeout();
  std::ostringstream cache;
  {
    KxSemReadLock<KxStripedRWMutex> lock(m_lock);
    inspector.report("TimerListSize", std::to_string(m_timerList.size()));
    std::size_t stale = 0, nonRemoveable = 0;
    bool ordered = true;
    std::time_t last = 0;
    for (const KxPolicyDefs::cacheKey_t& key : m_timerList) {
      auto it = m_cacheMap.find(key);
      if (it == m_cacheMap.end()) {
        ++stale;
        continue;
      }
      // Equal creation times count as ordered: 100, 105, 105 gives yes, while 100, 105, 103 gives
      // no.
      if (it->second->GetCreated() < last) ordered = false;
      last = it->second->GetCreated();
      if (!it->second->Removeable()) ++nonRemoveable;
    }
    cache << "size: " << m_cacheMap.size() << " cacheLife: " << cacheLife << "\n"
          << "Timer list items not in cache: " << stale << "\n"
          << "Timer list ordered: " << (ordered ? "yes" : "no") << "\n"
          << "Non-removeable entries: " << nonRemoveable << "\n";
  }
  inspector.reportMultiLineValue("CacheMap", cache.str());
  const int groupTimeout = KxQRMSvrIniParameters::getUserGroupCacheTimeout();
  std::ostringstream groups, failed;
  {
    std::lock_guard<KxCriticalSection> guard(m_userGroupLock);
    groups << "size: " << m_userGroupsCache.size() << "\n" << "timeout: " << groupTimeout << "\n";
    if (groupTimeout > 0) {
      // Can be negative, since an overdue group flush waits for the next policy change: 3600 +
      // 1000 - 5000 = -400.
      groups << "time remaining: " << (groupTimeout + m_userGroupCacheLastFlush - kstr::Clock::Time()) << "\n";
    }
    failed << "size: " << m_userGroupsFailed.size() << "\n";
  }
  inspector.reportMultiLineValue("UserGroupCache", groups.str());
  inspector.reportMultiLineValue("UserGroupCacheFailed", failed.str());
}
