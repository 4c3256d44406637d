/*
 * Holds the timing rules of one cached policy: when it is due by age, and whether a session still
 * runs on it. Age counts from m_created, which construction sets to now plus an offset and
 * SetExpiration moves to bring the end nearer or push it away. Session ends are judged apart from
 * age, so an entry can be expired while Removeable is still false.
 */
#include "KxPolicyCacheEntry.h"

#include "Clock.h"
#include "KxQRMSvrIniParameters.h"
#include "SystemRandom.h"

KxPolicyCacheEntry::KxPolicyCacheEntry()
    : m_created(kstr::Clock::Time() + static_cast<std::time_t>(GetRandomTimeoutValue())) {}

namespace {
// Each session end is a value of its own that publishes nothing else, so a
// copy moves them relaxed: a seq_cst store is a full barrier per field.
template <class T>
void CopyRelaxed(std::atomic<T>& to, const std::atomic<T>& from) {
  to.store(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
}  // namespace

KxPolicyCacheEntry::KxPolicyCacheEntry(const KxPolicyCacheEntry& other) : m_policy(other.m_policy) { CopyTimes(other); }

KxPolicyCacheEntry& KxPolicyCacheEntry::operator=(const KxPolicyCacheEntry& other) {
  if (this == &other) return *this;
  m_policy = other.m_policy;
  CopyTimes(other);
  return *this;
}

void KxPolicyCacheEntry::CopyTimes(const KxPolicyCacheEntry& other) {
  CopyRelaxed(m_continueTimeout, other.m_continueTimeout);
  CopyRelaxed(m_passwordOverrideTimeout, other.m_passwordOverrideTimeout);
  CopyRelaxed(m_quotaTimeout, other.m_quotaTimeout);
  CopyRelaxed(m_blockSessionTimeout, other.m_blockSessionTimeout);
  CopyRelaxed(m_userAccountOverrideTimeout, other.m_userAccountOverrideTimeout);
  CopyRelaxed(m_userAccountOverrideDuration, other.m_userAccountOverrideDuration);
  CopyRelaxed(m_created, other.m_created);
}

bool KxPolicyCacheEntry::Removeable() const {
  const std::time_t now = kstr::Clock::Time();
  // The comparison is strict: a session whose end equals now still runs, and one that was never
  // set (0) is long past.
  return now > m_continueTimeout && now > m_passwordOverrideTimeout && now > m_quotaTimeout &&
         now > m_blockSessionTimeout && now > m_userAccountOverrideTimeout;
}

bool KxPolicyCacheEntry::Expired(std::time_t now) const {
  // With a timeout of 10800, an entry created at T is expired from T + 10800 on, that second
  // included.
  return now - KxQRMSvrIniParameters::getPolicyCacheTimeout() >= m_created;
}

unsigned long KxPolicyCacheEntry::GetRandomTimeoutValue() {
  const int interval = KxQRMSvrIniParameters::getPolicyCacheTimeoutInterval();
  if (!KxQRMSvrIniParameters::getUsePolicyCacheTimeoutRandomizer() || interval == 0) return 0;
  const int r = kstr::SeededRand(static_cast<unsigned>(kstr::Clock::Time()), 6);
  // With r = 1073741824 and an interval of 600 this gives 0.5 * 600 = 300 seconds.
  const float scaled = static_cast<float>(r) * (1.0f / 2147483648.0f) * static_cast<float>(interval);
  return static_cast<unsigned long>(scaled);
}

bool KxPolicyCacheEntry::SetExpiration(int secondsUntilExpiration) {
  if (secondsUntilExpiration < 0) return false;
  const std::time_t now = kstr::Clock::Time();
  // The creation time is back-dated so that Expired turns true on schedule: 30 seconds with a
  // timeout of 10800 gives now - 10770, due at now + 30.
  m_created = secondsUntilExpiration - KxQRMSvrIniParameters::getPolicyCacheTimeout() + now +
              static_cast<std::time_t>(GetRandomTimeoutValue());
  // One second back, because Removeable needs now to be greater than each end.
  m_continueTimeout = m_passwordOverrideTimeout = m_quotaTimeout = m_blockSessionTimeout =
      m_userAccountOverrideTimeout = now - 1;
  return true;
}
