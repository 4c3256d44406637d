#include "AuthThrottle.h"

#include <algorithm>

#include "Clock.h"

std::chrono::milliseconds AuthThrottle::OnFailure(const std::string& address) {
  const std::int64_t now = kstr::Clock::NowMicros();
  const std::int64_t forget = std::chrono::duration_cast<std::chrono::microseconds>(m_settings.forgetAfter).count();
  std::chrono::milliseconds delay{0};
  bool firstDelay = false;
  std::uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_byAddress.find(address);
    if (found == m_byAddress.end()) {
      if (m_byAddress.size() >= m_settings.maxAddresses) Prune(now);
      found = m_byAddress.emplace(address, Failures()).first;
    }
    Failures& f = found->second;
    // A quiet address starts a new episode.
    if (f.count != 0 && now - f.lastMicros >= forget) f.count = 0;
    if (f.count < UINT32_MAX) ++f.count;
    f.lastMicros = now;
    count = f.count;
    if (f.count > m_settings.failuresBeforeDelay) {
      const std::uint32_t doublings = std::min<std::uint32_t>(f.count - m_settings.failuresBeforeDelay - 1, 20);
      delay = std::min(std::chrono::milliseconds(1000) * (std::int64_t{1} << doublings), m_settings.maxDelay);
      firstDelay = f.count == m_settings.failuresBeforeDelay + 1;
    }
  }
  if (firstDelay) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "Wrong API passwords from " << address << ": " << count - 1 << " failures; its further wrong passwords "
                                         << "are answered after a growing delay (up to "
                                         << m_settings.maxDelay.count() / 1000 << " s)");
  }
  return delay;
}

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
  if (m_byAddress.size() >= m_settings.maxAddresses && oldest != m_byAddress.end()) m_byAddress.erase(oldest);
}
