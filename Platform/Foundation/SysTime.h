#ifndef KSTR_SYSTIME_H
#define KSTR_SYSTIME_H

#include <cstdint>
#include <ctime>
#include <string>

namespace kstr {

// A wall-clock instant: seconds and nanoseconds since the epoch (UTC).
class SysTime {
 public:
  // How calendar fields are read or written.
  enum FormatType { UTC, Local };

  SysTime() = default;
  // The instant of broken-down calendar fields read as `type` time; with
  // Local, tm_isdst -1 lets the system decide daylight saving. Throws
  // std::invalid_argument when the fields name no representable time.
  SysTime(const std::tm& fields, FormatType type);
  SysTime(std::int64_t seconds, std::uint32_t nanoseconds) : m_sec(seconds), m_nsec(nanoseconds) {}
  explicit SysTime(const timespec& ts) : m_sec(ts.tv_sec), m_nsec(static_cast<std::uint32_t>(ts.tv_nsec)) {}

  // Now, as read through kstr::Clock.
  static SysTime Now();

  std::int64_t Seconds() const { return m_sec; }
  std::uint32_t Nanoseconds() const { return m_nsec; }
  // Whole seconds since the epoch.
  std::time_t c_time() const { return static_cast<std::time_t>(m_sec); }
  // strftime of the calendar fields in `type` time.
  std::string Format(const std::string& format, FormatType type) const;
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

// The largest instant every platform can hold in a 32-bit time_t.
struct SysTimeLimits {
  static SysTime PortableMax() { return SysTime(2147483647, 0); }
};

}  // namespace kstr

#endif
