/*
 * Keeps built protocol policies by source address and user path, and asks the policy set for those
 * it lacks. A request either finds its policy under the read lock, or builds one with no lock held
 * and enters it under the write lock. The map holds the policies and the timer list their keys in
 * insertion order; both change under the same write lock, and trimming and timed cleanup work from
 * the two together.
 */
#include "KxProtocolCache.h"

#include <ostream>
#include <vector>

#include "Clock.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxNetwork.h"
#include "KxPolicyAgent.h"
#include "KxPolicyCacheExpiry.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTimer.h"
#include "KxUTF8String.h"

namespace {
const char* const kProtocolCacheInspectName = "FilteringService.Policies.ProtocolCache";
}

KxProtocolCache::KxProtocolCache(KxPolicySetData& policyData, KxTimer& timer, std::size_t maxEntries)
    : m_myPolicySetData(policyData),
      m_myTimer(timer),
      m_maxEntries(maxEntries),
      m_lock(""),
      m_callBack(this, &KxProtocolCache::Cleanup) {
  // The cycle is in seconds and the timer takes milliseconds, so 30 s is registered as 30000. The
  // members are all constructed before this body runs, so an early callback finds the lock and the
  // tables ready.
  m_myTimer.RegisterRequest(static_cast<uint32_t>(KxPolicyAgent::s_policyCacheTimeCycle * 1000), KxTimer::CONTINUOUS,
                            m_callBack);
  kstr::diag::KxDiagManager::AddInspectable(kProtocolCacheInspectName, this);
}

KxProtocolCache::~KxProtocolCache() {
  kstr::diag::KxDiagManager::RemoveInspectable(kProtocolCacheInspectName, this);
  // The callback points into this object, so it must leave the timer before the members are
  // destroyed.
  m_myTimer.DeregisterRequest(&m_callBack);
}

KxProtocolCache::protocolPolicyRef_t KxProtocolCache::GetPolicy(const KxUser& name, const KxInetAddress& ip) {
  const KxPolicyDefs::cacheKey_t key(ip, name.getPath());
  // Dropped policies are destroyed after m_lock is released: a policy's
  // destructor leaves the diagnostics registry, whose inspections of this
  // cache take m_lock.
  decltype(m_protoCacheMap) flushed;
  decltype(m_protoCacheMap)::node_type replaced;
  if (m_myPolicySetData.ProtocolCacheDirty()) {
    KxSemWriteLock<KxRWMutex> lock(m_lock);
    // Asked again under the lock, because another thread may have flushed in between; a second
    // swap would throw away what was entered since.
    if (m_myPolicySetData.ProtocolCacheDirty()) {
      flushed.swap(m_protoCacheMap);
      m_timerList.clear();
      // Cleared before the build below, so a flag raised during that build still flushes on the
      // next request.
      m_myPolicySetData.ProtocolCacheDirty(false);
    }
  } else {
    KxSemReadLock<KxRWMutex> lock(m_lock);
    auto it = m_protoCacheMap.find(key);
    // The reference is copied while the read lock is held, so a flush right afterwards cannot
    // destroy the caller's policy.
    if (it != m_protoCacheMap.end()) return it->second.second;
  }
  const protocolPolicyRef_t policy = m_myPolicySetData.CreateProtocolPolicy(name, ip, nullptr, false);
  // Declared before the lock, hence destroyed after it is released, like `flushed` and `replaced`.
  std::vector<ProtoCacheMap_t::node_type> dropped;
  KxSemWriteLock<KxRWMutex> lock(m_lock);
  // emplace would not overwrite an entry that another thread made during the build, so that entry
  // is taken out first.
  replaced = m_protoCacheMap.extract(key);
  m_protoCacheMap.emplace(key, ProtoCacheValue_t(static_cast<long>(kstr::Clock::Time()), policy));
  // A key built by two threads at once is pushed twice against a single map entry, so the list can
  // be longer than the map.
  m_timerList.push_back(key);
  KxPolicyDefs::TrimToLimit(
      m_timerList, m_protoCacheMap, m_maxEntries, dropped, [](const ProtoCacheValue_t&) { return false; },
      [](const KxPolicyDefs::cacheKey_t&) {});
  return policy;
}

void KxProtocolCache::Cleanup(KxCallback*) {
  // An entry expires once its age reaches the timeout: inserted at 1000 with a timeout of 10800,
  // it stays at 11799 (cutoff 999) and goes at 11800 (cutoff 1000).
  const long cutoff = static_cast<long>(kstr::Clock::Time()) - KxQRMSvrIniParameters::getPolicyCacheTimeout();
  KxPolicyDefs::CleanupFromFront(m_lock, m_timerList, m_protoCacheMap,
                                 [cutoff](const ProtoCacheValue_t& v) { return v.first <= cutoff; });
}

std::size_t KxProtocolCache::Size() const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  return m_protoCacheMap.size();
}

std::size_t KxProtocolCache::TimerListSize() const {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  return m_timerList.size();
}

void KxProtocolCache::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Cache", level);
  os << "\r\n";
  if (level == eDetails) {
    KxSemReadLock<KxRWMutex> lock(m_lock);
    os << "Cache size:      " << m_protoCacheMap.size() << "\n";
    os << "Timer list size: " << m_timerList.size() << "\n";
    os << "Protocol Cache contents and rules:\n";
    for (const auto& entry : m_protoCacheMap) {
      os << "  Rule for user: " << makeString(entry.first.second) << "\t , at addr: "
         << KxNetwork::InetNtoa(entry.first.first) << "\n";
    }
  }
  os << "Protocol Cache complete\n";
}

void KxProtocolCache::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxSemReadLock<KxRWMutex> lock(m_lock);
  inspector.report("protoCacheMapSize", std::to_string(m_protoCacheMap.size()));
  inspector.report("timerListSize", std::to_string(m_timerList.size()));
}
