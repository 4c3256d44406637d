#ifndef KXDNSCACHE_H
#define KXDNSCACHE_H

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "KxCriticalSection.h"
#include "KxDnsWaitingList.h"
#include "KxInetAddress.h"
#include "KxStringKeyCache.h"

// Process-wide forward DNS cache: host name (case-sensitive, as asked) to its
// addresses. A name is resolved for every family, once per entry lifetime;
// an IPv4-only question gets the IPv4 addresses of that answer (the any
// address when it has none). Unresolvable names are cached as one any
// address. Numeric names are answered directly and never cached. Entries live `timeout` seconds
// (valid at exactly the time-out, gone after it); "now" is kstr::Clock.
//
// Thread-safe: one lock guards the entries and the waiting list and is never
// held during a DNS query, so several threads may resolve one name at once
// (the last answer wins).
class KxDnsCache {
 public:
  class CacheEntry {
   public:
    class CallBack {
     public:
      void Accessed(CacheEntry&) {}
      bool IsExpired(CacheEntry& entry) const;
      void Deleted(CacheEntry&) {}
    };

    CacheEntry();  // empty, unstamped (a slot to copy into)
    // Copies the addresses; stamped with the current time; m_v4Only false.
    explicit CacheEntry(const std::vector<KxInetAddress>& addrs);

    std::vector<KxInetAddress> m_addrs;
    std::time_t m_created;
    bool m_v4Only;  // made for IPv4 only (answers only that question); new entries never are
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

  // The first address, or the any address when none.
  virtual KxInetAddress GetOneIP(const std::string& name, bool ipv4Only);
  virtual std::vector<KxInetAddress> GetAllIPs(const std::string& name, bool ipv4Only);
  // Numeric names: appends the address (the any address for IPv6 text when
  // `ipv4Only`). Otherwise replaces `out` by the cached or resolved list
  // (its IPv4 part when `ipv4Only`).
  virtual void GetAllIPs(const std::string& name, std::vector<KxInetAddress>& out, bool ipv4Only);
  virtual bool Reset();  // Clear(); false
  virtual bool Clear();  // drops every entry; false

  // Threads inside the cache that entered more than `seconds` ago.
  unsigned GetBlockedCount(unsigned seconds);

 private:
  friend class KxDnsCacheTestPeer;

  KxStringKeyCache<CacheEntry, CacheEntry::CallBack> m_cache;
  KxDnsWaitingList m_waitingList;
  KxCriticalSection m_wlLock;
};

#endif
