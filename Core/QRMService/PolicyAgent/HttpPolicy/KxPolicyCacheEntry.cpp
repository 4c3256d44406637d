#include "KxPolicyCacheEntry.h"

#include "Clock.h"
#include "KxQRMSvrIniParameters.h"
#include "SystemRandom.h"

KxPolicyCacheEntry::KxPolicyCacheEntry()
    : m_created(kstr::Clock::Time() + static_cast<std::time_t>(GetRandomTimeoutValue())) {}

KxPolicyCacheEntry::KxPolicyCacheEntry(const KxPolicyCacheEntry& other) { *this = other; }

KxPolicyCacheEntry& KxPolicyCacheEntry::operator=(const KxPolicyCacheEntry& other) {
  if (this == &other) return *this;
  m_policy = other.m_policy;
  m_continueTimeout = other.m_continueTimeout.load();
  m_passwordOverrideTimeout = other.m_passwordOverrideTimeout.load();
  m_quotaTimeout = other.m_quotaTimeout.load();
  m_blockSessionTimeout = other.m_blockSessionTimeout.load();
  m_userAccountOverrideTimeout = other.m_userAccountOverrideTimeout.load();
  m_userAccountOverrideDuration = other.m_userAccountOverrideDuration.load();
  m_created = other.m_created.load();
  return *this;
}

bool KxPolicyCacheEntry::Removeable() const {
  const std::time_t now = kstr::Clock::Time();
  return now > m_continueTimeout && now > m_passwordOverrideTimeout && now > m_quotaTimeout &&
         now > m_blockSessionTimeout && now > m_userAccountOverrideTimeout;
}

bool KxPolicyCacheEntry::Expired(std::time_t now) const {
  return now - KxQRMSvrIniParameters::getPolicyCacheTimeout() >= m_created;
}

unsigned long KxPolicyCacheEntry::GetRandomTimeoutValue() {
  const int interval = KxQRMSvrIniParameters::getPolicyCacheTimeoutInterval();
  if (!KxQRMSvrIniParameters::getUsePolicyCacheTimeoutRandomizer() || interval == 0) return 0;
  const int r = kstr::SeededRand(static_cast<unsigned>(kstr::Clock::Time()), 6);
  const float scaled = static_cast<float>(r) * (1.0f / 2147483648.0f) * static_cast<float>(interval);
  return static_cast<unsigned long>(scaled);
}

bool KxPolicyCacheEntry::SetExpiration(int secondsUntilExpiration) {
  if (secondsUntilExpiration < 0) return false;
  const std::time_t now = kstr::Clock::Time();
  m_created = secondsUntilExpiration - KxQRMSvrIniParameters::getPolicyCacheTimeout() + now +
              static_cast<std::time_t>(GetRandomTimeoutValue());
  m_continueTimeout = m_passwordOverrideTimeout = m_quotaTimeout = m_blockSessionTimeout =
      m_userAccountOverrideTimeout = now - 1;
  return true;
}
