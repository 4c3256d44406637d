/*
 * Counts open connections per address under one mutex: Acquire takes a place and hands out a
 * Lease, and Release gives it back through Return, which erases a count that falls to zero. A
 * moved-from lease has a null limit, so each place is returned once.
 */
#include "KxPeerConnectionLimit.h"

#include <utility>

KxPeerConnectionLimit::Lease::Lease(Lease&& other) noexcept
    : m_limit(std::exchange(other.m_limit, nullptr)), m_peer(other.m_peer) {}

KxPeerConnectionLimit::Lease& KxPeerConnectionLimit::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    m_limit = std::exchange(other.m_limit, nullptr);
    m_peer = other.m_peer;
  }
  return *this;
}

void KxPeerConnectionLimit::Lease::Release() {
  if (KxPeerConnectionLimit* limit = std::exchange(m_limit, nullptr)) limit->Return(m_peer);
}

KxPeerConnectionLimit::Lease KxPeerConnectionLimit::Acquire(const KxInetAddress& peer, bool* firstRefusal) {
  const KxInetAddress key = KxRefusalLog::WithoutPort(peer);
  const unsigned max = m_max;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A new address starts at 0, and a refusal needs held >= max > 0, so no zero entry stays
    // behind: with max 2, the third call finds 2 and is refused.
    unsigned& held = m_held[key];
    if (max == 0 || held < max) {
      ++held;
    } else {
      ++m_refused;
      if (firstRefusal) *firstRefusal = m_episodes.ShouldLog(key);
      return Lease();
    }
  }
  if (firstRefusal) m_episodes.End(key);
  return Lease(this, key);
}

void KxPeerConnectionLimit::Return(const KxInetAddress& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_held.find(peer);
  if (it == m_held.end()) return;
  if (--it->second == 0) m_held.erase(it);
}

std::size_t KxPeerConnectionLimit::Peers() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_held.size();
}
