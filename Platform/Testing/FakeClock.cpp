#include "FakeClock.h"

namespace kxtest {

FakeClock::FakeClock(std::time_t seconds, long nanoseconds)
    : m_ns(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds) {
  m_previous = kstr::Clock::SetSource(this);
}

FakeClock::~FakeClock() { kstr::Clock::SetSource(m_previous); }

timespec FakeClock::Now() const {
  const std::int64_t ns = m_ns.load();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

void FakeClock::Set(std::time_t seconds, long nanoseconds) {
  m_ns.store(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds);
}

void FakeClock::Advance(const KxTimePeriod& period) { m_ns.fetch_add(period.MicroSeconds() * 1000); }

}  // namespace kxtest
