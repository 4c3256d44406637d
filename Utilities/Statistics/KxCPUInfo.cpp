/*
 * Derives the CPU load in percent from how far the counters in a stat file moved between two
 * samples, taking a new sample only once the set interval has passed.
 */
#include "KxCPUInfo.h"

#include <fstream>

#include "Mutex.h"

KxCPUInfo::KxCPUInfo(unsigned milliseconds, std::string statPath)
    : m_timeBetweenSamples(KxTimePeriod::FromMilliseconds(milliseconds)), m_statPath(std::move(statPath)) {}

void KxCPUInfo::GetSysTimes(std::uint64_t& user, std::uint64_t& system, std::uint64_t& nice,
                            std::uint64_t& idle) const {
  user = system = nice = idle = 0;
  std::ifstream in(m_statPath);
  if (!in) return;
  std::string label;
  // Read in file order, nice before system, and copied only when all four parse; otherwise the
  // results stay 0.
  std::uint64_t u = 0, n = 0, s = 0, i = 0;
  if (in >> label >> u >> n >> s >> i) {
    user = u;
    nice = n;
    system = s;
    idle = i;
  }
}

void KxCPUInfo::GetSysTimes(std::uint64_t& total, std::uint64_t& idle) const {
  std::uint64_t user = 0, system = 0, nice = 0;
  GetSysTimes(user, system, nice, idle);
  total = user + system + nice + idle;
}

float KxCPUInfo::GetAvgCpuLoad() {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  const KxTimeAndDate now = KxTimeAndDate::Now();
  // The first call only starts the interval and returns -1 for "no value yet".
  if (m_lastUpdate == KxTimeAndDate()) {
    m_lastUpdate = now;
    return -1.0f;
  }
  if (now - m_lastUpdate < m_timeBetweenSamples) return m_lastCpu;

  std::uint64_t total = 0, idle = 0;
  GetSysTimes(total, idle);
  const float dTotal = static_cast<float>(total) - static_cast<float>(m_lastTotal);
  const float dIdle = static_cast<float>(idle) - static_cast<float>(m_lastIdle);
  // A total up by 200 with idle up by 50 gives 75. Unmoved counters give 0 instead of a division
  // by zero.
  const float load = dTotal == 0.0f ? 0.0f : (dTotal - dIdle) * 100.0f / dTotal;
  m_lastTotal = total;
  m_lastIdle = idle;
  m_lastCpu = load;
  m_lastUpdate = now;
  return load;
}
