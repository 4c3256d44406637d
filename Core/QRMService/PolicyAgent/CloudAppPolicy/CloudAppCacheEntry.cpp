#include "CloudAppCacheEntry.h"

#include "Clock.h"
#include "KxPolicyCacheEntry.h"

CloudAppCacheEntry::CloudAppCacheEntry(const CloudAppPolicyRef_t& policy) : m_policy(policy) {
  const std::time_t now = kstr::Clock::Time();
  m_created = now + static_cast<std::time_t>(GetRandomTimeoutValue());
}

// The HTTP policy cache draws its extension the same way.
unsigned long CloudAppCacheEntry::GetRandomTimeoutValue() { return KxPolicyCacheEntry::GetRandomTimeoutValue(); }
