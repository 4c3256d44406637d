#include "KxRefusalLog.h"

#include "Clock.h"

KxRefusalLog::KxRefusalLog(std::int64_t windowMs, std::size_t maxAddresses)
    : m_windowMs(windowMs), m_maxAddresses(maxAddresses == 0 ? 1 : maxAddresses) {}

bool KxRefusalLog::ShouldLog(const KxInetAddress& peer) {
  const KxInetAddress key = WithoutPort(peer);
  const std::int64_t now = kstr::Clock::NowMicros() / 1000;
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_refusals;
  auto it = m_logged.find(key);
  if (it != m_logged.end()) {
    if (m_windowMs == 0 || now - it->second < m_windowMs) return false;
    it->second = now;
    return true;
  }
  if (m_logged.size() >= m_maxAddresses) m_logged.clear();
  m_logged.emplace(key, now);
  m_open.store(true, std::memory_order_release);
  return true;
}

void KxRefusalLog::End(const KxInetAddress& peer) {
  // Most admissions follow no refusal: no lock for them.
  if (!m_open.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_logged.erase(WithoutPort(peer));
  m_open.store(!m_logged.empty(), std::memory_order_release);
}

std::uint64_t KxRefusalLog::Refusals() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_refusals;
}

KxInetAddress KxRefusalLog::WithoutPort(KxInetAddress peer) {
  peer.SetPort(0);
  return peer;
}

std::string KxRefusalLog::Address(const KxInetAddress& peer) { return WithoutPort(peer).ToString(); }
