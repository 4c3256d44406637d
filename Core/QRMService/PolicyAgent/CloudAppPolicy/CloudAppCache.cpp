/*
 * Caches cloud application policies by client address and user path. A lookup first empties the
 * cache if the policy data is marked dirty, then searches under the read lock, and on a miss
 * builds the policy with no lock held before storing it. The map holds the entries and the timer
 * list holds their keys in order of insertion; both are changed under the write lock. A repeating
 * timer removes expired entries, and each insertion trims the cache to its limit.
 */
#include "CloudAppCache.h"

#include <sstream>
#include <vector>

#include "Clock.h"
#include "KxDALTConnection.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxPolicyCacheExpiry.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTimer.h"

namespace {
const char* const kCloudAppCacheInspectName = "FilteringService.Policies.CloudAppCache";

// An entry as old as the time-out has expired: with the clock at 1000 and a time-out of 600 the
// deadline is 400, so one created at 400 goes and one created at 401 stays.
bool Expired(const CloudAppCacheEntry& entry, std::time_t deadline) { return entry.GetCreated() <= deadline; }
}  // namespace

CloudAppCache::CloudAppCache(KxPolicySetData& setData, KxTimer& timer, std::size_t maxEntries)
    : m_setData(setData),
      m_timer(timer),
      m_callBack(this, &CloudAppCache::Cleanup),
      m_maxEntries(maxEntries),
      m_logger("FilteringService.CloudAppPolicies.Lookup") {
  // Both registrations wait until the members are initialised, as the inspector and the timer may
  // call in from here on.
  kstr::diag::KxDiagManager::AddInspectable(kCloudAppCacheInspectName, this);
  m_timer.RegisterRequest(static_cast<uint32_t>(KxPolicyAgent::s_policyCacheTimeCycle * 1000), KxTimer::CONTINUOUS,
                          m_callBack);
}

CloudAppCache::~CloudAppCache() {
  kstr::diag::KxDiagManager::RemoveInspectable(kCloudAppCacheInspectName, this);
  m_timer.DeregisterRequest(&m_callBack);
}

CloudAppCacheEntry CloudAppCache::GetPolicy(const KxUser& user, const KxInetAddress& ip,
                                            KxDALTConnection* connection) {
  if (m_setData.CloudAppCacheDirty()) FlushIfDirty();
  {
    KxSemReadLock<KxStripedRWMutex> lock(m_lock);
    // A hit copies no part of the key.
    auto it = m_cloudAppCacheMap.find(KxPolicyDefs::cacheKeyRef_t{ip, user.getPath()});
    // The entry is copied for the caller while the read lock is still held, so a flush cannot
    // remove it during the copy.
    if (it != m_cloudAppCacheMap.end()) return *it->second;
  }
  return *Build(user, ip, connection);
}

void CloudAppCache::FlushIfDirty() {
  CloudAppCacheMap_t dropped;  // destroyed after the lock
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  if (!m_setData.CloudAppCacheDirty()) return;  // another thread flushed
  // The swap leaves the destruction of the entries for later, so lookups do not wait for it.
  dropped.swap(m_cloudAppCacheMap);
  m_timerList.clear();
  // Cleared last and under the lock: a thread that sees the flag down must wait for this lock
  // before it searches, and then finds the old entries gone.
  m_setData.CloudAppCacheDirty(false);
}

CloudAppCacheEntryRef_t CloudAppCache::Build(const KxUser& user, const KxInetAddress& ip,
                                             KxDALTConnection* connection) {
  const KxPolicyDefs::cacheKey_t key(ip, user.getPath());
  if (connection) connection->creatingCloudAppPolicy();
  // Runs without the lock, so a slow build does not hold up other lookups. Two threads that miss
  // the same key may both build; the later one to store replaces the other's entry.
  const CloudAppPolicyRef_t policy = m_setData.CreateCloudAppPolicy(user, ip, connection, false);
  CloudAppCacheEntryRef_t entry(new CloudAppCacheEntry(policy));
  std::vector<CloudAppCacheMap_t::node_type> dropped;  // destroyed after the lock
  KxSemWriteLock<KxStripedRWMutex> lock(m_lock);
  // emplace would leave an existing entry in place, so one stored by another thread meanwhile is
  // erased first.
  m_cloudAppCacheMap.erase(key);
  m_cloudAppCacheMap.emplace(key, entry);
  m_timerList.push_back(key);
  KxPolicyDefs::TrimToLimit(
      m_timerList, m_cloudAppCacheMap, m_maxEntries, dropped, [](const CloudAppCacheEntryRef_t&) { return false; },
      [](const KxPolicyDefs::cacheKey_t&) {});
  return entry;
}

void CloudAppCache::Cleanup(KxCallback*) {
  // Entries created at or before this moment are due for removal.
  const std::time_t deadline = kstr::Clock::Time() - KxQRMSvrIniParameters::getPolicyCacheTimeout();
  KxPolicyDefs::CleanupFromFront(m_lock, m_timerList, m_cloudAppCacheMap,
                                 [deadline](const CloudAppCacheEntryRef_t& e) { return Expired(*e, deadline); });
}

std::size_t CloudAppCache::Size() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_cloudAppCacheMap.size();
}

std::size_t CloudAppCache::TimerListSize() const {
  KxSemReadLock<KxStripedRWMutex> lock(m_lock);
  return m_timerList.size();
}

void CloudAppCache::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  std::size_t stale = 0;
  bool ordered = true;
  {
    KxSemReadLock<KxStripedRWMutex> lock(m_lock);
    inspector.report("CloudAppTimerListSize", std::to_string(m_timerList.size()));
    text << "size: " << m_cloudAppCacheMap.size() << " cacheLife: " << KxQRMSvrIniParameters::getPolicyCacheTimeout()
         << "\n";
    bool first = true;
    std::time_t last = 0;
    // A key without an entry counts as stale and is left out of the order check. For the others,
    // creation times must not fall from one key to the next; equal times still count as ordered.
    for (const KxPolicyDefs::cacheKey_t& key : m_timerList) {
      auto it = m_cloudAppCacheMap.find(key);
      if (it == m_cloudAppCacheMap.end()) {
        ++stale;
        continue;
      }
      if (!first && it->second->GetCreated() < last) ordered = false;
      last = it->second->GetCreated();
      first = false;
    }
  }
  text << "Timer list items not in cache: " << stale << "\n" << "Timer list ordered: " << (ordered ? "yes" : "no")
       << "\n";
  inspector.reportMultiLineValue("CloudAppCacheMap", text.str());
}
