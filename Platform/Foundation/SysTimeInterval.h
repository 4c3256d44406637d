#ifndef KSTR_SYSTIMEINTERVAL_H
#define KSTR_SYSTIMEINTERVAL_H

#include <cstdint>
#include <iosfwd>

namespace kstr {

// A signed span of time in nanoseconds (64 bits).
class SysTimeInterval {
 public:
  constexpr SysTimeInterval() = default;
  constexpr explicit SysTimeInterval(std::int64_t nanoseconds) : m_ns(nanoseconds) {}
  static constexpr SysTimeInterval FromSeconds(std::int64_t s) { return SysTimeInterval(s * 1000000000); }
  static constexpr SysTimeInterval FromMilliseconds(std::int64_t ms) { return SysTimeInterval(ms * 1000000); }

  constexpr std::int64_t Nanoseconds() const { return m_ns; }
  // Whole seconds, truncated toward zero.
  constexpr std::int64_t Seconds() const { return m_ns / 1000000000; }
  constexpr std::int64_t Milliseconds() const { return m_ns / 1000000; }

  constexpr bool operator==(const SysTimeInterval& o) const { return m_ns == o.m_ns; }
  constexpr bool operator<(const SysTimeInterval& o) const { return m_ns < o.m_ns; }

 private:
  std::int64_t m_ns = 0;
};

// Seconds with nine decimals and an "s": "-1.500000000s".
std::ostream& operator<<(std::ostream& os, const SysTimeInterval& interval);

}  // namespace kstr

#endif
