#include "KxOutage.h"

#include <algorithm>
#include <limits>

#include "Clock.h"

KxOutage::KxOutage(std::chrono::milliseconds firstWait, std::chrono::milliseconds mostWait,
                   std::chrono::milliseconds tellEvery)
    : m_firstWait(firstWait),
      m_mostWait(std::max(firstWait, mostWait)),
      m_tellEvery(tellEvery),
      m_lastTold(std::numeric_limits<std::int64_t>::min() / 2),
      m_lastCauseTold(m_lastTold) {}

std::int64_t KxOutage::NowMs() { return kstr::Clock::NowMicros() / 1000; }

KxOutage::Failure KxOutage::Failed(const std::string& cause) {
  const std::int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool opens = !m_open.load(std::memory_order_relaxed);
  if (opens) {
    m_open.store(true, std::memory_order_relaxed);
    m_wait = m_firstWait;
    m_told = false;
  } else {
    m_wait = std::min(m_wait * 2, m_mostWait);
  }
  // A new outage is told unless the last told line is recent (a flapping
  // peer); one that lasts is told again once that line is old enough. A
  // new cause is told at once, but causes that alternate are not told each
  // time: one change of cause per interval.
  const bool due = now - m_lastTold >= m_tellEvery.count();
  const bool newCause = cause != m_lastToldCause && now - m_lastCauseTold >= m_tellEvery.count();
  const bool tell = due || newCause;
  if (tell) {
    if (!due) m_lastCauseTold = now;
    m_lastTold = now;
    m_lastToldCause = cause;
    m_told = true;
  }
  m_lastFailure = now;
  m_due = now + m_wait.count();
  return Failure{tell, opens, m_wait};
}

bool KxOutage::Succeeded() {
  if (!m_open.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_open.load(std::memory_order_relaxed)) return false;
  m_open.store(false, std::memory_order_relaxed);
  const bool told = m_told;
  m_told = false;
  return told;
}

void KxOutage::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open.store(false, std::memory_order_relaxed);
  m_told = false;
  m_wait = std::chrono::milliseconds(0);
  m_lastFailure = m_due = 0;
  m_lastTold = m_lastCauseTold = std::numeric_limits<std::int64_t>::min() / 2;
  m_lastToldCause.clear();
}

bool KxOutage::Due() const {
  if (!m_open.load(std::memory_order_relaxed)) return true;
  const std::int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_open.load(std::memory_order_relaxed) || now >= m_due || now < m_lastFailure;
}
