#ifndef REVERSEDNSCACHE_H
#define REVERSEDNSCACHE_H

#include <atomic>
#include <ctime>
#include <string>

#include "KxCriticalSection.h"
#include "KxDnsWaitingList.h"
#include "KxStringKeyCache.h"

// Process-wide reverse DNS cache: numeric address text (as asked) to host
// name. Failed lookups are cached as the empty name. Text that is not a
// numeric address is refused without a lookup. Entries live `timeout` seconds
// (valid at exactly the time-out); "now" is kstr::Clock.
//
// Thread-safe: one lock guards entries and waiting list, never held during a
// DNS query.
class ReverseDnsCache {
 public:
  class ReverseCacheEntry {
   public:
    class CallBack {
     public:
      void Accessed(ReverseCacheEntry&) {}
      bool IsExpired(ReverseCacheEntry& entry) const;
      void Deleted(ReverseCacheEntry&) {}
    };

    // Stamped with the current time.
    explicit ReverseCacheEntry(const std::string& name = std::string());

    std::string m_hostname;  // empty for a failed lookup
    std::time_t m_created;
    // Set by every ReverseDnsCache constructor (the latest decides for all).
    static std::atomic<std::time_t> m_timeout;
  };

  static const unsigned s_defaultMaxCacheSize = 25000;
  static const unsigned s_defaultTimeout = 900;

  ReverseDnsCache();
  explicit ReverseDnsCache(unsigned maxEntries);
  ReverseDnsCache(unsigned maxEntries, unsigned timeoutSeconds);
  ReverseDnsCache(const ReverseDnsCache&) = delete;
  ReverseDnsCache& operator=(const ReverseDnsCache&) = delete;
  // Clears; withdraws the registration if this is the registered instance.
  virtual ~ReverseDnsCache();

  // The registered instance, else a default one built on first use.
  static ReverseDnsCache& Itself();
  // Makes this object the one Itself() returns; the caller keeps ownership.
  void SetYourself();

  // True with the name in `out`; false when the text is not a numeric
  // address (`out` untouched) or the address has no name (`out` empty).
  virtual bool GetHostname(const std::string& address, std::string& out);
  virtual std::string GetHostname(const std::string& address);
  virtual bool Reset();
  virtual bool Clear();
  unsigned GetBlockedCount(unsigned seconds);

 private:
  friend class KxDnsCacheTestPeer;

  KxStringKeyCache<ReverseCacheEntry, ReverseCacheEntry::CallBack> m_cache;
  KxDnsWaitingList m_waitingList;
  KxCriticalSection m_wlLock;
};

#endif
