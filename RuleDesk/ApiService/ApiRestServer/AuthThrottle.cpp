/*
 * Slows down password guessing by client address. Admit counts a check as a failure before its
 * outcome is known, and OnRight takes that back when the password was right, so parallel attempts
 * cannot slip past the count. One lock guards the table of addresses.
 */
#include "AuthThrottle.h"

#include <algorithm>

#include "Clock.h"

// Returns 0 when the password may be checked now, otherwise the time to wait.
std::chrono::milliseconds AuthThrottle::Admit(const std::string& address) {
  const std::int64_t now = kstr::Clock::NowMicros();
  const std::int64_t forget = std::chrono::duration_cast<std::chrono::microseconds>(m_settings.forgetAfter).count();
  bool firstDelay = false;
  std::uint32_t failures = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_byAddress.find(address);
    if (found == m_byAddress.end()) {
      // Makes room before the insertion, which keeps the table within maxAddresses.
      if (m_byAddress.size() >= m_settings.maxAddresses) Prune(now);
      found = m_byAddress.emplace(address, Checks()).first;
    }
    Checks& c = found->second;
    // A quiet address starts a new episode.
    if (c.count != 0 && now - c.lastMicros >= forget) c = Checks();
    // A refused request changes neither count nor lastMicros, so retrying too early does not
    // lengthen the delay.
    if (now < c.nextMicros) {
      // Rounded up: a client that waits as told is then let through.
      return std::chrono::milliseconds((c.nextMicros - now + 999) / 1000);
    }
    // Stops at the maximum, since wrapping to 0 would lift the delay.
    if (c.count < UINT32_MAX) ++c.count;
    c.lastMicros = now;
    if (c.count > m_settings.failuresBeforeDelay) {
      // With 5 free failures and a 30 s maximum, the 6th check sets 1 s, the 7th 2 s, the 11th 32
      // s cut to 30 s. The cap of 20 keeps the shift within 64 bits.
      const std::uint32_t doublings = std::min<std::uint32_t>(c.count - m_settings.failuresBeforeDelay - 1, 20);
      const std::chrono::milliseconds delay =
          std::min(std::chrono::milliseconds(1000) * (std::int64_t{1} << doublings), m_settings.maxDelay);
      c.nextMicros = now + std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
      firstDelay = c.count == m_settings.failuresBeforeDelay + 1;
      failures = c.count - 1;
    }
  }
  // Logged after the lock is released, so writing does not hold up other addresses.
  if (firstDelay) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "Wrong API passwords from " << address << ": " << failures << " failures; its further passwords are "
                                         << "checked only after a growing delay (up to "
                                         << m_settings.maxDelay.count() / 1000
                                         << " s), requests before it answered 429 at once");
  }
  return std::chrono::milliseconds(0);
}

void AuthThrottle::OnRight(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_byAddress.find(address);
  if (found != m_byAddress.end() && found->second.count > 0) --found->second.count;
}

// The caller must hold m_lock.
void AuthThrottle::Prune(std::int64_t nowMicros) {
  const std::int64_t forget = std::chrono::duration_cast<std::chrono::microseconds>(m_settings.forgetAfter).count();
  auto oldest = m_byAddress.end();
  for (auto it = m_byAddress.begin(); it != m_byAddress.end();) {
    if (nowMicros - it->second.lastMicros >= forget) {
      it = m_byAddress.erase(it);
      continue;
    }
    if (oldest == m_byAddress.end() || it->second.lastMicros < oldest->second.lastMicros) oldest = it;
    ++it;
  }
  // If nothing had expired, the address quiet for longest gives way.
  if (m_byAddress.size() >= m_settings.maxAddresses && oldest != m_byAddress.end()) m_byAddress.erase(oldest);
}
