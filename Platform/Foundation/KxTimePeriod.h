#ifndef KXTIMEPERIOD_H
#define KXTIMEPERIOD_H

#include <sys/time.h>

#include <chrono>
#include <cstdint>

// A signed span of time with microsecond resolution. The default (zero) is
// taken as "no time-out" where callers say so.
class KxTimePeriod {
 public:
  KxTimePeriod() = default;
  KxTimePeriod(long days, long hours, long minutes = 0, long seconds = 0, long milliseconds = 0,
               long microseconds = 0);

  static KxTimePeriod FromMicroseconds(std::int64_t us);
  static KxTimePeriod FromMilliseconds(std::int64_t ms) { return FromMicroseconds(ms * 1000); }
  // Wall-clock time since the epoch (through kstr::Clock).
  static KxTimePeriod GetTimeSinceEpoch();

  // Whole seconds, truncated to 32 bits (a period of -1 s reads 0xFFFFFFFF).
  std::uint32_t Seconds() const;
  std::int64_t MilliSeconds() const { return m_us / 1000; }
  std::int64_t MicroSeconds() const { return m_us; }
  bool IsZero() const { return m_us == 0; }

  // Whole seconds and the microsecond rest, for select().
  timeval ToTimeval() const;
  std::chrono::microseconds ToDuration() const { return std::chrono::microseconds(m_us); }

  bool operator==(const KxTimePeriod& o) const { return m_us == o.m_us; }
  bool operator!=(const KxTimePeriod& o) const { return m_us != o.m_us; }
  bool operator<(const KxTimePeriod& o) const { return m_us < o.m_us; }
  bool operator<=(const KxTimePeriod& o) const { return m_us <= o.m_us; }
  bool operator>(const KxTimePeriod& o) const { return m_us > o.m_us; }
  bool operator>=(const KxTimePeriod& o) const { return m_us >= o.m_us; }
  KxTimePeriod operator-(const KxTimePeriod& o) const { return FromMicroseconds(m_us - o.m_us); }
  KxTimePeriod operator+(const KxTimePeriod& o) const { return FromMicroseconds(m_us + o.m_us); }

 private:
  std::int64_t m_us = 0;
};

#endif
