#ifndef CLOUDAPPCACHEENTRY_H
#define CLOUDAPPCACHEENTRY_H

#include <ctime>

#include "CloudAppPolicy.h"
#include "KxSmartPointer.h"

typedef CloudAppPolicy::CloudAppPolicyRef_t CloudAppPolicyRef_t;

// The cloud-application policy of one (address, user) pair with its stamp:
// the creation second plus a random extension. A copyable value; copies
// share the policy.
class CloudAppCacheEntry {
 public:
  CloudAppCacheEntry() = default;
  // Stamps the entry with now plus GetRandomTimeoutValue().
  explicit CloudAppCacheEntry(const CloudAppPolicyRef_t& policy);

  const CloudAppPolicyRef_t& GetPolicy() const { return m_policy; }
  void SetPolicy(const CloudAppPolicyRef_t& policy) { m_policy = policy; }
  std::time_t GetCreated() const { return m_created; }
  void SetCreated(std::time_t created) { m_created = created; }

  // Seconds of random extension: 0 unless "UsePolicyCacheTimeoutRandomizer"
  // is on with a non-zero interval; then a value in [0, interval], equal for
  // every entry made within one second. The process-wide C generator is
  // never touched.
  static unsigned long GetRandomTimeoutValue();

 private:
  CloudAppPolicyRef_t m_policy;
  std::time_t m_created = 0;
};

typedef KxSmartPointer<CloudAppCacheEntry, DefaultReaper<CloudAppCacheEntry> > CloudAppCacheEntryRef_t;

#endif
