#include "KxDnsCache.h"

#include <condition_variable>
#include <memory>

#include "Clock.h"
#include "KxNetworkException.h"
#include "KxOutsideWait.h"
#include "KxResolver.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "Mutex.h"

std::atomic<std::time_t> KxDnsCache::CacheEntry::m_timeout{KxDnsCache::s_defaultTimeout};
std::atomic<int> KxDnsCache::s_lookupDeadlineMs{0};

namespace {

// Declared in this order so the owned instance dies before the lock.
KxCriticalSection s_lock;
std::unique_ptr<KxDnsCache> s_owned;
std::atomic<KxDnsCache*> s_pMyself{nullptr};

bool IsExpired(std::time_t created) {
  return kstr::Clock::Time() - created > KxDnsCache::CacheEntry::m_timeout.load(std::memory_order_relaxed);
}

// The answer to an IPv4-only question from an answer for every family: its
// IPv4 addresses, or the any address when it has none.
std::vector<KxInetAddress> IPv4Part(const std::vector<KxInetAddress>& all) {
  std::vector<KxInetAddress> v4;
  for (const KxInetAddress& a : all)
    if (a.IsV4() && !a.IsAnyAddress()) v4.push_back(a);
  if (v4.empty()) v4.push_back(KxInetAddress());
  return v4;
}

}  // namespace

bool KxDnsCache::CacheEntry::CallBack::IsExpired(CacheEntry& entry) const { return ::IsExpired(entry.m_created); }

KxDnsCache::CacheEntry::CacheEntry() : m_created(0) {}

KxDnsCache::CacheEntry::CacheEntry(const std::vector<KxInetAddress>& addrs)
    : m_addrs(addrs), m_created(kstr::Clock::Time()) {}

KxDnsCache::KxDnsCache() : KxDnsCache(s_defaultMaxCacheSize, s_defaultTimeout) {}

KxDnsCache::KxDnsCache(unsigned maxEntries) : KxDnsCache(maxEntries, s_defaultTimeout) {}

KxDnsCache::KxDnsCache(unsigned maxEntries, unsigned timeoutSeconds) : m_maxEntries(maxEntries) {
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

const std::vector<KxInetAddress>* KxDnsCache::FindLocked(const std::string& name, bool ipv4Only) {
  const auto it = m_slots.find(std::string_view(name));
  if (it == m_slots.end()) return nullptr;
  Slot& slot = *it->second;
  if (IsExpired(slot.created)) return nullptr;
  // A use is recorded only when it changes the order: hits on the most
  // recently used entry write nothing shared.
  if (slot.used.load(std::memory_order_relaxed) != m_tick.load(std::memory_order_relaxed))
    slot.used.store(m_tick.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return ipv4Only ? &slot.v4 : &slot.all;
}

void KxDnsCache::SetLookupDeadline(int milliseconds) { s_lookupDeadlineMs = milliseconds > 0 ? milliseconds : 0; }

struct KxDnsCache::InFlight {
  std::condition_variable done;
  bool finished = false;
  std::vector<KxInetAddress> all;  // the answer, once finished
};

std::vector<KxInetAddress> KxDnsCache::Ask(const std::string& name) {
  // Every family is asked whatever the question, so that one resolution
  // serves the IPv4-only and the other questions the service asks of one
  // name: each change of question used to resolve the name again.
  const int deadlineMs = s_lookupDeadlineMs.load(std::memory_order_relaxed);
  if (deadlineMs > 0) {
    bool timedOut = false;
    return KxResolver::Current().ResolveWithin(name, false, deadlineMs, timedOut);
  }
  KxInetAddress* addrs = nullptr;
  int count = 0;
  KxInetAddress::GetAllAddresses(name, addrs, count, false);
  std::unique_ptr<KxInetAddress[]> owner(addrs);
  return std::vector<KxInetAddress>(addrs, addrs + count);
}

std::vector<KxInetAddress> KxDnsCache::Resolve(const std::string& name, std::time_t created) {
  // Unresolved for now, and not remembered: the next question asks again.
  if (!KxOutsideWait::Allowed("name server")) return {KxInetAddress()};
  KxDnsWaitingList::Presence waiting(m_waitingList, m_wlLock);
  {
    kstr::Lock<KxCriticalSection> guard(m_wlLock);
    waiting.EnterLocked(kstr::Clock::Time());
  }
  std::shared_ptr<InFlight> flight;
  {
    std::unique_lock<std::mutex> guard(m_flightLock);
    const auto found = m_inFlight.find(name);
    if (found != m_inFlight.end()) {
      flight = found->second;
      flight->done.wait(guard, [&] { return flight->finished; });
      return flight->all;
    }
    flight = std::make_shared<InFlight>();
    m_inFlight.emplace(name, flight);
  }
  // The misses waiting meanwhile get the answer however this ends (the any
  // address when the lookup throws).
  struct Finish {
    KxDnsCache& cache;
    const std::string& name;
    InFlight& flight;
    std::vector<KxInetAddress> answer{KxInetAddress()};
    ~Finish() {
      std::lock_guard<std::mutex> guard(cache.m_flightLock);
      flight.all = std::move(answer);
      flight.finished = true;
      cache.m_inFlight.erase(name);
      flight.done.notify_all();
    }
  } finish{*this, name, *flight};
  {
    // A lookup that ended just before this miss began has stored its answer.
    KxSemReadLock<KxStripedRWMutex> guard(m_lock);
    if (const std::vector<KxInetAddress>* found = FindLocked(name, false)) {
      finish.answer = *found;
      return finish.answer;
    }
  }
  std::vector<KxInetAddress> all = Ask(name);
  // Negative answers are cached too, and a lookup that gave up counts as one.
  if (!all.empty()) finish.answer = std::move(all);
  Store(name, finish.answer, created);
  return finish.answer;
}

void KxDnsCache::Store(const std::string& name, std::vector<KxInetAddress> all, std::time_t created) {
  if (m_maxEntries == 0) return;
  std::vector<KxInetAddress> v4 = IPv4Part(all);
  std::unique_ptr<Slot> fresh;
  KxSemWriteLock<KxStripedRWMutex> guard(m_lock);
  const std::uint64_t stamp = m_tick.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = m_slots.find(std::string_view(name));
  Slot* slot;
  if (it != m_slots.end()) {
    // Its place in m_byUse stays: a key may lag.
    slot = it->second.get();
  } else {
    if (m_slots.size() >= m_maxEntries) EvictLeastRecentLocked();
    fresh = std::make_unique<Slot>();
    fresh->name = name;
    slot = fresh.get();
    m_byUse.emplace(stamp, slot);
    m_slots.emplace(std::string_view(slot->name), std::move(fresh));
  }
  slot->all = std::move(all);
  slot->v4 = std::move(v4);
  slot->created = created;
  slot->used.store(stamp, std::memory_order_relaxed);
}

void KxDnsCache::EvictLeastRecentLocked() {
  // The first key whose slot was not used since it was placed is the least
  // recently used slot: every other slot's stamp is at least its own key,
  // which is larger. A slot used since is placed again under its stamp.
  for (;;) {
    auto oldest = m_byUse.begin();
    if (oldest == m_byUse.end()) return;
    Slot* slot = oldest->second;
    const std::uint64_t used = slot->used.load(std::memory_order_relaxed);
    if (used == oldest->first) {
      m_byUse.erase(oldest);
      m_slots.erase(m_slots.find(std::string_view(slot->name)));
      return;
    }
    auto node = m_byUse.extract(oldest);
    node.key() = used;
    m_byUse.insert(std::move(node));
  }
}

bool KxDnsCache::TryGetOneIP(const std::string& name, bool ipv4Only, KxInetAddress& out) {
  try {
    out = GetOneIP(name, ipv4Only);
    return true;
  } catch (const KxOutsideWait::HandOff&) {
    throw;  // decided again where the answer may be waited for
  } catch (...) {
    return false;
  }
}

KxInetAddress KxDnsCache::GetOneIP(const std::string& name, bool ipv4Only) {
  KxInetAddress numeric;
  if (KxInetAddress::CheckForNumeric(name, numeric)) return ipv4Only && !numeric.IsV4() ? KxInetAddress() : numeric;
  {
    KxSemReadLock<KxStripedRWMutex> guard(m_lock);
    if (const std::vector<KxInetAddress>* found = FindLocked(name, ipv4Only)) return found->front();
  }
  // Stamped before the lookup: the entry's age counts from the question.
  const std::vector<KxInetAddress> all = Resolve(name, kstr::Clock::Time());
  return ipv4Only ? IPv4Part(all).front() : all.front();
}

std::vector<KxInetAddress> KxDnsCache::GetAllIPs(const std::string& name, bool ipv4Only) {
  std::vector<KxInetAddress> out;
  GetAllIPs(name, out, ipv4Only);
  return out;
}

void KxDnsCache::GetAllIPs(const std::string& name, std::vector<KxInetAddress>& out, bool ipv4Only) {
  KxInetAddress numeric;
  if (KxInetAddress::CheckForNumeric(name, numeric)) {
    out.push_back(ipv4Only && !numeric.IsV4() ? KxInetAddress() : numeric);
    return;
  }
  {
    KxSemReadLock<KxStripedRWMutex> guard(m_lock);
    if (const std::vector<KxInetAddress>* found = FindLocked(name, ipv4Only)) {
      out.assign(found->begin(), found->end());
      return;
    }
  }
  std::vector<KxInetAddress> all = Resolve(name, kstr::Clock::Time());
  out = ipv4Only ? IPv4Part(all) : std::move(all);
}

bool KxDnsCache::Reset() { return Clear(); }

bool KxDnsCache::Clear() {
  std::unordered_map<std::string_view, std::unique_ptr<Slot>> gone;
  {
    KxSemWriteLock<KxStripedRWMutex> guard(m_lock);
    m_byUse.clear();
    gone.swap(m_slots);
  }
  return false;  // the slots go here, after the lock
}

unsigned KxDnsCache::GetBlockedCount(unsigned seconds) {
  kstr::Lock<KxCriticalSection> guard(m_wlLock);
  return m_waitingList.CountOlderThan(seconds, kstr::Clock::Time());
}
