#include "KxDnsCache.h"

#include <memory>

#include "Clock.h"
#include "KxNetworkException.h"
#include "Mutex.h"

std::atomic<std::time_t> KxDnsCache::CacheEntry::m_timeout{KxDnsCache::s_defaultTimeout};

namespace {

// Declared in this order so the owned instance dies before the lock.
KxCriticalSection s_lock;
std::unique_ptr<KxDnsCache> s_owned;
std::atomic<KxDnsCache*> s_pMyself{nullptr};

}  // namespace

bool KxDnsCache::CacheEntry::CallBack::IsExpired(CacheEntry& entry) const {
  return kstr::Clock::Time() - entry.m_created > m_timeout.load();
}

KxDnsCache::CacheEntry::CacheEntry() : m_created(0), m_v4Only(false) {}

KxDnsCache::CacheEntry::CacheEntry(const std::vector<KxInetAddress>& addrs)
    : m_addrs(addrs), m_created(kstr::Clock::Time()), m_v4Only(false) {}

KxDnsCache::KxDnsCache() : KxDnsCache(s_defaultMaxCacheSize, s_defaultTimeout) {}

KxDnsCache::KxDnsCache(unsigned maxEntries) : KxDnsCache(maxEntries, s_defaultTimeout) {}

KxDnsCache::KxDnsCache(unsigned maxEntries, unsigned timeoutSeconds) : m_cache(maxEntries) {
  CacheEntry::m_timeout = timeoutSeconds;
}

KxDnsCache::~KxDnsCache() {
  {
    kstr::Lock<KxCriticalSection> guard(s_lock);
    if (s_pMyself.load() == this) s_pMyself = (s_owned.get() == this) ? nullptr : s_owned.get();
  }
  Reset();
}

KxDnsCache& KxDnsCache::Create(unsigned maxEntries, unsigned timeoutSeconds) {
  KxDnsCache* cache = s_pMyself.load();
  if (cache) return *cache;
  kstr::Lock<KxCriticalSection> guard(s_lock);
  cache = s_pMyself.load();
  if (cache) return *cache;
  if (!s_owned) s_owned = std::make_unique<KxDnsCache>(maxEntries, timeoutSeconds);
  s_pMyself = s_owned.get();
  return *s_owned;
}

KxDnsCache& KxDnsCache::Itself() { return Create(s_defaultMaxCacheSize, s_defaultTimeout); }

void KxDnsCache::SetYourself() {
  kstr::Lock<KxCriticalSection> guard(s_lock);
  s_pMyself = this;
}

KxInetAddress KxDnsCache::GetOneIP(const std::string& name, bool ipv4Only) {
  const std::vector<KxInetAddress> all = GetAllIPs(name, ipv4Only);
  return all.empty() ? KxInetAddress() : all.front();
}

std::vector<KxInetAddress> KxDnsCache::GetAllIPs(const std::string& name, bool ipv4Only) {
  std::vector<KxInetAddress> out;
  GetAllIPs(name, out, ipv4Only);
  return out;
}

namespace {

// The answer to an IPv4-only question from an entry made for every family:
// its IPv4 addresses, or the any address when it has none.
void KeepIPv4(std::vector<KxInetAddress>& out) {
  std::vector<KxInetAddress> v4;
  for (const KxInetAddress& a : out)
    if (a.IsV4() && !a.IsAnyAddress()) v4.push_back(a);
  if (v4.empty()) v4.push_back(KxInetAddress());
  out = std::move(v4);
}

}  // namespace

void KxDnsCache::GetAllIPs(const std::string& name, std::vector<KxInetAddress>& out, bool ipv4Only) {
  KxInetAddress numeric;
  if (KxInetAddress::CheckForNumeric(name, numeric)) {
    out.push_back(ipv4Only && !numeric.IsV4() ? KxInetAddress() : numeric);
    return;
  }

  // Stamped before the lookup: the entry's age counts from the question.
  CacheEntry entry(out);
  KxDnsWaitingList::Presence waiting(m_waitingList, m_wlLock);
  {
    kstr::Lock<KxCriticalSection> guard(m_wlLock);
    waiting.EnterLocked(entry.m_created);
    CacheEntry found;
    // An entry for every family answers both questions; one for IPv4 only
    // (none is made now) answers only its own.
    if (m_cache.Find(name, found) && (!found.m_v4Only || ipv4Only)) {
      waiting.LeaveLocked();
      out = std::move(found.m_addrs);
      if (ipv4Only && !found.m_v4Only) KeepIPv4(out);
      return;
    }
  }

  // Every family is asked whatever the question, so that one resolution
  // serves the IPv4-only and the other questions the service asks of one
  // name: each change of question used to resolve the name again.
  out.clear();
  KxInetAddress* addrs = nullptr;
  int count = 0;
  KxInetAddress::GetAllAddresses(name, addrs, count, false);
  std::unique_ptr<KxInetAddress[]> owner(addrs);
  if (count > 0) out.insert(out.end(), addrs, addrs + count);
  if (out.empty()) out.push_back(KxInetAddress());  // negative answers are cached too

  entry.m_addrs = out;
  entry.m_v4Only = false;
  {
    kstr::Lock<KxCriticalSection> guard(m_wlLock);
    m_cache.Insert(name, entry);
    waiting.LeaveLocked();
  }
  if (ipv4Only) KeepIPv4(out);
}

bool KxDnsCache::Reset() { return Clear(); }

bool KxDnsCache::Clear() {
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  m_cache.Clear(true);
  return false;
}

unsigned KxDnsCache::GetBlockedCount(unsigned seconds) {
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  return m_waitingList.CountOlderThan(seconds, kstr::Clock::Time());
}
