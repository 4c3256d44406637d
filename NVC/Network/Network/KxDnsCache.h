#ifndef KXDNSCACHE_H
#define KXDNSCACHE_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KxCriticalSection.h"
#include "KxDnsWaitingList.h"
#include "KxInetAddress.h"
#include "KxStripedRWMutex.h"

// Process-wide forward DNS cache: host name (case-sensitive, as asked) to its
// addresses. A name is resolved for every family, once per entry lifetime;
// an IPv4-only question gets the IPv4 addresses of that answer (the any
// address when it has none). Unresolvable names are cached as one any
// address. Numeric names are answered directly and never cached. Entries live `timeout` seconds
// (valid at exactly the time-out, gone after it); "now" is kstr::Clock.
// At `maxEntries` an insert drops the least recently used entry (exact:
// every hit is a use); expired entries count until replaced or dropped.
//
// A miss on a thread that must not wait on the name server (KxOutsideWait)
// hands the question on, or answers it as unresolved, without asking.
//
// Thread-safe. A hit takes a striped read lock (a thread counts itself on its
// stripe's cache line), so readers never wait on each other; it allocates
// nothing beyond the caller's `out` and writes shared memory only when the
// entry it uses was not already the most recently used one. A miss resolves
// with no lock held and takes the write lock only to store the answer; a
// name is asked once while its lookup is in flight: later misses of it wait
// for that lookup's answer. Clear and stores wait for the readers in flight.
//
// GetBlockedCount lists only threads resolving: a hit waits at most for a
// store in flight (microseconds), so a thread inside the cache for a second
// or more is always a resolving one.
class KxDnsCache {
 public:
  // One name's answer as a value (what the cache holds per name, and an entry
  // for KxCache, whose CallBack tells expiry by the shared time-out).
  class CacheEntry {
   public:
    class CallBack {
     public:
      void Accessed(CacheEntry&) {}
      bool IsExpired(CacheEntry& entry) const;
      void Deleted(CacheEntry&) {}
    };

    CacheEntry();  // empty, unstamped (a slot to copy into)
    // Copies the addresses; stamped with the current time.
    explicit CacheEntry(const std::vector<KxInetAddress>& addrs);

    std::vector<KxInetAddress> m_addrs;  // every family
    std::time_t m_created;
    // Seconds an entry lives; set by every KxDnsCache constructor, so the
    // most recently built cache decides for all of them.
    static std::atomic<std::time_t> m_timeout;
  };

  static const unsigned s_defaultMaxCacheSize = 25000;
  static const unsigned s_defaultTimeout = 900;

  // A maximum of 0 caches nothing: every name is resolved each time.
  KxDnsCache();
  explicit KxDnsCache(unsigned maxEntries);
  KxDnsCache(unsigned maxEntries, unsigned timeoutSeconds);
  KxDnsCache(const KxDnsCache&) = delete;
  KxDnsCache& operator=(const KxDnsCache&) = delete;
  // Clears the entries; if this object is the registered process-wide
  // instance, the registration is withdrawn (Itself() then falls back).
  virtual ~KxDnsCache();

  // The process-wide instance, created with these sizes when there is none.
  static KxDnsCache& Create(unsigned maxEntries, unsigned timeoutSeconds);
  // The process-wide instance; created with the defaults on first use.
  static KxDnsCache& Itself();
  // Makes this object the one Itself() returns; the caller keeps ownership.
  void SetYourself();

  // The first address, or the any address when none. Allocates nothing on a
  // hit.
  virtual KxInetAddress GetOneIP(const std::string& name, bool ipv4Only);
  // GetOneIP into `out`; false (`out` untouched) when it fails. A hand-off
  // (KxOutsideWait::HandOff) is no failure and passes.
  bool TryGetOneIP(const std::string& name, bool ipv4Only, KxInetAddress& out);
  virtual std::vector<KxInetAddress> GetAllIPs(const std::string& name, bool ipv4Only);
  // Numeric names: appends the address (the any address for IPv6 text when
  // `ipv4Only`). Otherwise replaces `out` by the cached or resolved list
  // (its IPv4 part when `ipv4Only`).
  virtual void GetAllIPs(const std::string& name, std::vector<KxInetAddress>& out, bool ipv4Only);
  virtual bool Reset();  // Clear(); false
  virtual bool Clear();  // drops every entry; false

  // Threads resolving a name for this cache that began more than `seconds`
  // ago.
  unsigned GetBlockedCount(unsigned seconds);

  // Every cache's lookups give up after `milliseconds` (0: they wait as long
  // as the resolver does). A lookup that gave up is cached as a failed one
  // (the any address), so one name costs one deadline per entry lifetime.
  static void SetLookupDeadline(int milliseconds);

 private:
  friend class KxDnsCacheTestPeer;

  // One cached name. The values change only under the write lock; `used` is
  // written by readers too.
  struct Slot {
    std::string name;
    std::vector<KxInetAddress> all;  // every family; the any address alone when none
    std::vector<KxInetAddress> v4;   // the IPv4-only answer: the IPv4 part, else the any address
    std::time_t created = 0;
    std::atomic<std::uint64_t> used{0};  // recency stamp of the last use
  };

  // With the read lock held: the answer of a valid entry for `name` (never
  // empty), marked as used; null when there is none.
  const std::vector<KxInetAddress>* FindLocked(const std::string& name, bool ipv4Only);
  // A lookup of one name in flight, which later misses of the name wait for.
  struct InFlight;

  // The answer of a miss for every family, the any address alone when
  // nothing answers or the lookup gave up at the deadline; stored stamped
  // `created`. The first miss of a name asks the resolver; misses meanwhile
  // wait for its answer. A thread that must not wait on the name server gets
  // the any address, not stored, without asking (KxOutsideWait).
  std::vector<KxInetAddress> Resolve(const std::string& name, std::time_t created);
  // The resolver's answer for every family; empty when there is none or the
  // lookup gave up at the deadline.
  static std::vector<KxInetAddress> Ask(const std::string& name);
  // Stores an answer stamped `created` (takes the write lock).
  void Store(const std::string& name, std::vector<KxInetAddress> all, std::time_t created);
  void EvictLeastRecentLocked();

  const unsigned m_maxEntries;
  // Guards m_slots, m_byUse and the slots' values.
  KxStripedRWMutex m_lock{KxLockLevel::kDnsCache, "KxDnsCache::m_lock"};
  // Keys view their slot's name.
  std::unordered_map<std::string_view, std::unique_ptr<Slot>> m_slots;
  // Every slot once, keyed by its recency stamp when last placed here: a key
  // may lag the slot's `used` (hits do not move it); eviction re-keys lazily.
  std::map<std::uint64_t, Slot*> m_byUse;
  // The last recency stamp handed out; stamps are unique.
  alignas(64) std::atomic<std::uint64_t> m_tick{0};
  KxDnsWaitingList m_waitingList;
  KxCriticalSection m_wlLock;  // guards m_waitingList
  std::mutex m_flightLock;     // guards m_inFlight and each InFlight's answer
  std::unordered_map<std::string, std::shared_ptr<InFlight>> m_inFlight;
  static std::atomic<int> s_lookupDeadlineMs;
};

#endif
