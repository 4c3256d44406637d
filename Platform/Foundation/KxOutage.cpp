/*
 * Keeps the state of one outage behind a mutex, with an atomic open flag that is also read without
 * it. Failed and Met both pass through NoteLocked, which opens the outage and decides whether the
 * failure is told; only Failed then moves the retry time. Succeeded closes the outage, and Due
 * compares the clock with the retry time. Each method that needs the time reads it before it takes
 * the lock.
 */
#include "KxOutage.h"

#include <algorithm>
#include <limits>

#include "Clock.h"

// The last told time starts at half the minimum rather than the minimum, so that subtracting it
// from the present time does not overflow while the first failure still finds its line due.
KxOutage::KxOutage(std::chrono::milliseconds firstWait, std::chrono::milliseconds mostWait,
                   std::chrono::milliseconds tellEvery)
    : m_firstWait(firstWait),
      m_mostWait(std::max(firstWait, mostWait)),
      m_tellEvery(tellEvery),
      m_lastTold(std::numeric_limits<std::int64_t>::min() / 2) {
  m_toldCauses.fill(ToldCause{std::string(), m_lastTold});
}

std::int64_t KxOutage::NowMs() { return kstr::Clock::NowMicros() / 1000; }

bool KxOutage::NoteLocked(std::int64_t now, const std::string& cause, bool& opens) {
  opens = !m_open.load(std::memory_order_relaxed);
  if (opens) {
    m_open.store(true, std::memory_order_relaxed);
    m_told = false;
    m_attempted = false;
  }
  // A new outage is told unless the last told line is recent (a flapping
  // peer); one that lasts is told again once that line is old enough. A
  // cause not told within the interval is told at once while a slot is free
  // (causes that alternate are told once an interval each, a few at most).
  const std::int64_t recent = now - m_tellEvery.count();
  ToldCause* slot = &m_toldCauses[0];
  bool causeRecent = false;
  // Picks the slot that already holds this cause, or else the one told longest ago, so a cause
  // does not take up two slots.
  for (ToldCause& told : m_toldCauses) {
    if (told.cause == cause && told.at > recent) causeRecent = true;
    if (told.cause == cause || (slot->cause != cause && told.at < slot->at)) slot = &told;
  }
  const bool due = now - m_lastTold >= m_tellEvery.count();
  // With an interval of 60 s and three causes told at 0, 1 and 2 s, a fourth at 3 s stays silent;
  // at 60 s the slot from 0 s is free again.
  const bool tell = due || (!causeRecent && slot->at <= recent);
  if (tell) {
    m_lastTold = now;
    slot->cause = cause;
    slot->at = now;
    m_told = true;
  }
  return tell;
}

KxOutage::Failure KxOutage::Failed(const std::string& cause) {
  const std::int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  bool opens = false;
  const bool tell = NoteLocked(now, cause, opens);
  // A first wait of 1000 ms and a most of 8000 give 1000, 2000, 4000, 8000, 8000.
  m_wait = m_attempted ? std::min(m_wait * 2, m_mostWait) : m_firstWait;
  m_attempted = true;
  m_lastFailure = now;
  m_due = now + m_wait.count();
  return Failure{tell, opens, m_wait};
}

KxOutage::Failure KxOutage::Met(const std::string& cause) {
  const std::int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  bool opens = false;
  const bool tell = NoteLocked(now, cause, opens);
  if (opens) {
    m_wait = std::chrono::milliseconds(0);
    m_lastFailure = m_due = now;
  }
  return Failure{tell, opens, std::chrono::milliseconds(std::max<std::int64_t>(m_due - now, 0))};
}

bool KxOutage::Succeeded() {
  if (!m_open.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Another thread may have ended the outage since the unlocked test; testing again lets just one
  // caller report its end.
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
  m_attempted = false;
  m_wait = std::chrono::milliseconds(0);
  m_lastFailure = m_due = 0;
  m_lastTold = std::numeric_limits<std::int64_t>::min() / 2;
  m_toldCauses.fill(ToldCause{std::string(), m_lastTold});
}

bool KxOutage::Due() const {
  if (!m_open.load(std::memory_order_relaxed)) return true;
  const std::int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Without the last test, a clock set back by an hour would hold attempts off for that hour too.
  return !m_open.load(std::memory_order_relaxed) || now >= m_due || now < m_lastFailure;
}
