#ifndef KXPOLICYCACHEENTRY_H
#define KXPOLICYCACHEENTRY_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "KxPolicy.h"

// The cached policy of one (address, user) pair with the ends of its
// sessions (seconds since the epoch, 0 = none). Session ends are atomics:
// request threads write them while others copy the entry; a copy takes
// their values and its own reference to the policy. Each is a value of its
// own (no other memory is published through it), so copies and setters
// store them relaxed.
class KxPolicyCacheEntry {
 public:
  typedef KxPolicy::policyRef_t policyRef_t;

  // Expiry counts from now plus the random offset.
  KxPolicyCacheEntry();
  KxPolicyCacheEntry(const KxPolicyCacheEntry& other);
  KxPolicyCacheEntry& operator=(const KxPolicyCacheEntry& other);
  virtual ~KxPolicyCacheEntry() = default;

  const policyRef_t& GetPolicy() const { return m_policy; }
  void SetPolicy(const policyRef_t& policy) { m_policy = policy; }
  std::time_t GetContinueTimeout() const { return m_continueTimeout; }
  void SetContinueTimeout(std::time_t t) { m_continueTimeout.store(t, std::memory_order_relaxed); }
  std::time_t GetPasswordOverrideTimeout() const { return m_passwordOverrideTimeout; }
  void SetPasswordOverrideTimeout(std::time_t t) { m_passwordOverrideTimeout.store(t, std::memory_order_relaxed); }
  std::time_t GetUserAccountOverrideTimeout() const { return m_userAccountOverrideTimeout; }
  void SetUserAccountOverrideTimeout(std::time_t t) {
    m_userAccountOverrideTimeout.store(t, std::memory_order_relaxed);
  }
  std::uint32_t GetUserAccountOverrideDuration() const { return m_userAccountOverrideDuration; }
  void SetUserAccountOverrideDuration(std::uint32_t d) {
    m_userAccountOverrideDuration.store(d, std::memory_order_relaxed);
  }
  std::time_t GetQuotaTimeout() const { return m_quotaTimeout; }
  void SetQuotaTimeout(std::time_t t) { m_quotaTimeout.store(t, std::memory_order_relaxed); }
  std::time_t GetBlockSessionTimeout() const { return m_blockSessionTimeout; }
  void SetBlockSessionTimeout(std::time_t t) { m_blockSessionTimeout.store(t, std::memory_order_relaxed); }
  std::time_t GetCreated() const { return m_created; }

  // True when now is past every session end.
  bool Removeable() const;
  // True when PolicyCacheTimeout seconds have passed since GetCreated().
  bool Expired(std::time_t now) const;
  // 0 unless the randomiser is on with an interval: the sixth rand() after
  // srand(current second), scaled to the interval; the same within one
  // second. The process-wide generator is not touched.
  static unsigned long GetRandomTimeoutValue();
  // Expires the entry `secondsUntilExpiration` from now (plus a fresh
  // offset) and ends every session; false for a negative argument.
  bool SetExpiration(int secondsUntilExpiration);

 private:
  void CopyTimes(const KxPolicyCacheEntry& other);

  policyRef_t m_policy;
  std::atomic<std::time_t> m_continueTimeout{0};
  std::atomic<std::time_t> m_passwordOverrideTimeout{0};
  std::atomic<std::time_t> m_quotaTimeout{0};
  std::atomic<std::time_t> m_blockSessionTimeout{0};
  std::atomic<std::time_t> m_userAccountOverrideTimeout{0};
  std::atomic<std::uint32_t> m_userAccountOverrideDuration{0};
  std::atomic<std::time_t> m_created{0};
};

typedef KxSmartPointer<KxPolicyCacheEntry, DefaultReaper<KxPolicyCacheEntry> > cacheEntryRef_t;

#endif
