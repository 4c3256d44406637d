/*
 * Builds time spans from calendar-like units and converts them to and from a single signed
 * microsecond count.
 */
#include "KxTimePeriod.h"

#include "Clock.h"

KxTimePeriod::KxTimePeriod(long days, long hours, long minutes, long seconds, long milliseconds,
                           long microseconds) {
  // Widening days first keeps the whole chain in 64 bits, even where long has 32.
  m_us = ((((static_cast<std::int64_t>(days) * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 +
          milliseconds) * 1000 + microseconds;
}

KxTimePeriod KxTimePeriod::FromMicroseconds(std::int64_t us) {
  KxTimePeriod p;
  p.m_us = us;
  return p;
}

KxTimePeriod KxTimePeriod::GetTimeSinceEpoch() { return FromMicroseconds(kstr::Clock::NowMicros()); }

std::uint32_t KxTimePeriod::Seconds() const {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(m_us / 1000000));
}

timeval KxTimePeriod::ToTimeval() const {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(m_us / 1000000);
  // A negative period gives a negative rest as well: -1500000 us becomes -1 s and -500000 us.
  tv.tv_usec = static_cast<suseconds_t>(m_us % 1000000);
  return tv;
}
