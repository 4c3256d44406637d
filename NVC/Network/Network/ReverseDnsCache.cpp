/*
 * Answers reverse DNS queries from a timed cache and asks the resolver on a miss. GetHostname
 * checks the cache under m_wlLock, queries with the lock released, then locks again to store the
 * answer. It enters and leaves the waiting list inside those locked sections, so GetBlockedCount
 * can see callers still out on a query.
 */
#include "ReverseDnsCache.h"

#include "Clock.h"
#include "KxInetAddress.h"
#include "KxNetworkException.h"
#include "Mutex.h"

std::atomic<std::time_t> ReverseDnsCache::ReverseCacheEntry::m_timeout{ReverseDnsCache::s_defaultTimeout};

namespace {
std::atomic<ReverseDnsCache*> s_pMyself{nullptr};
}

bool ReverseDnsCache::ReverseCacheEntry::CallBack::IsExpired(ReverseCacheEntry& entry) const {
  return kstr::Clock::Time() - entry.m_created > m_timeout.load();
}

ReverseDnsCache::ReverseCacheEntry::ReverseCacheEntry(const std::string& name)
    : m_hostname(name), m_created(kstr::Clock::Time()) {}

ReverseDnsCache::ReverseDnsCache() : ReverseDnsCache(s_defaultMaxCacheSize, s_defaultTimeout) {}

ReverseDnsCache::ReverseDnsCache(unsigned maxEntries) : ReverseDnsCache(maxEntries, s_defaultTimeout) {}

ReverseDnsCache::ReverseDnsCache(unsigned maxEntries, unsigned timeoutSeconds) : m_cache(maxEntries) {
  ReverseCacheEntry::m_timeout = timeoutSeconds;
}

ReverseDnsCache::~ReverseDnsCache() {
  ReverseDnsCache* self = this;
  // A different instance registered since then stays in place. The exchange needs the local copy
  // because it overwrites its expected value on failure.
  s_pMyself.compare_exchange_strong(self, nullptr);
  Reset();
}

ReverseDnsCache& ReverseDnsCache::Itself() {
  if (ReverseDnsCache* registered = s_pMyself.load()) return *registered;
  static ReverseDnsCache fallback;
  ReverseDnsCache* none = nullptr;
  // Fills an empty slot only, so an instance registered since the check above is kept and returned
  // instead of the fallback.
  s_pMyself.compare_exchange_strong(none, &fallback);
  return *s_pMyself.load();
}

void ReverseDnsCache::SetYourself() { s_pMyself = this; }

bool ReverseDnsCache::GetHostname(const std::string& address, std::string& out) {
  KxInetAddress numeric;
  if (!KxInetAddress::CheckForNumeric(address, numeric)) return false;

  // Stamped before the query, so the time spent waiting counts towards the entry's age: after a 5
  // second query, about 895 of the default 900 seconds remain.
  ReverseCacheEntry entry;
  KxDnsWaitingList::Presence waiting(m_waitingList, m_wlLock);
  {
    kstr::Lock<KxCriticalSection> guard(m_wlLock);
    waiting.EnterLocked(entry.m_created);
    ReverseCacheEntry found;
    if (m_cache.Find(address, found)) {
      waiting.LeaveLocked();
      out = found.m_hostname;
      return !out.empty();
    }
  }

  try {
    KxInetAddress::GetHostByAddr(numeric, out);
  } catch (const KxNetworkException&) {
    out.clear();
  }
  entry.m_hostname = out;  // failed lookups are cached too
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  m_cache.Insert(address, entry);
  waiting.LeaveLocked();
  return !out.empty();
}

std::string ReverseDnsCache::GetHostname(const std::string& address) {
  std::string out;
  GetHostname(address, out);
  return out;
}

bool ReverseDnsCache::Reset() { return Clear(); }

bool ReverseDnsCache::Clear() {
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  m_cache.Clear(true);
  return false;
}

unsigned ReverseDnsCache::GetBlockedCount(unsigned seconds) {
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  return m_waitingList.CountOlderThan(seconds, kstr::Clock::Time());
}
