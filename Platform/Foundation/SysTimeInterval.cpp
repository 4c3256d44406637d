/*
 * Prints an interval as sign, whole seconds and nine decimals.
 */
#include "SysTimeInterval.h"

#include <cstdio>
#include <ostream>

namespace kstr {

std::ostream& operator<<(std::ostream& os, const SysTimeInterval& interval) {
  const std::int64_t ns = interval.Nanoseconds();
  // Magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
  const std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  char buf[48];
  // The sign is printed apart from the number because the whole part may be 0: -5 ns gives
  // "-0.000000005s". The longest result has 22 characters.
  std::snprintf(buf, sizeof buf, "%s%llu.%09llus", ns < 0 ? "-" : "",
                static_cast<unsigned long long>(mag / 1000000000), static_cast<unsigned long long>(mag % 1000000000));
  return os << buf;
}

}  // namespace kstr
