#ifndef KSTR_SYSTIME_H
#define KSTR_SYSTIME_H

#include <cstdint>
#include <ctime>

namespace kstr {

// A wall-clock instant: seconds and nanoseconds since the epoch (UTC).
class SysTime {
 public:
  SysTime() = default;
  SysTime(std::int64_t seconds, std::uint32_t nanoseconds) : m_sec(seconds), m_nsec(nanoseconds) {}
  explicit SysTime(const timespec& ts) : m_sec(ts.tv_sec), m_nsec(static_cast<std::uint32_t>(ts.tv_nsec)) {}

  // Now, as read through kstr::Clock.
  static SysTime Now();

  std::int64_t Seconds() const { return m_sec; }
  std::uint32_t Nanoseconds() const { return m_nsec; }
  // Nanoseconds since the epoch.
  std::uint64_t GetValue() const {
    return static_cast<std::uint64_t>(m_sec) * 1000000000ull + m_nsec;
  }

  bool operator==(const SysTime& o) const { return m_sec == o.m_sec && m_nsec == o.m_nsec; }
  bool operator!=(const SysTime& o) const { return !(*this == o); }
  bool operator<(const SysTime& o) const {
    return m_sec < o.m_sec || (m_sec == o.m_sec && m_nsec < o.m_nsec);
  }

 private:
  std::int64_t m_sec = 0;
  std::uint32_t m_nsec = 0;
};

}  // namespace kstr

#endif
