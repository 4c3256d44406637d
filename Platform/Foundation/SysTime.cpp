/*
 * Converts between calendar fields and seconds since the epoch, in UTC or the process's local
 * zone. An instant built from fields has zero nanoseconds, and Format ignores the nanoseconds.
 */
#include "SysTime.h"

#include <stdexcept>

#include "Clock.h"

namespace kstr {

SysTime SysTime::Now() { return SysTime(Clock::Now()); }

SysTime::SysTime(const std::tm& fields, FormatType type) {
  // mktime and timegm normalize the fields they are given, so they work on a copy.
  std::tm copy = fields;
  std::time_t t;
  if (type == Local) {
    copy.tm_isdst = -1;
    t = mktime(&copy);
  } else {
    t = timegm(&copy);
  }
  if (t == static_cast<std::time_t>(-1) && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31)) {
    throw std::invalid_argument("calendar fields out of range");
  }
  m_sec = t;
}

std::string SysTime::Format(const std::string& format, FormatType type) const {
  std::time_t t = c_time();
  std::tm fields{};
  if (type == Local) {
    localtime_r(&t, &fields);
  } else {
    gmtime_r(&t, &fields);
  }
  char buf[256];
  // strftime returns 0 when the text and its terminator exceed 256 bytes, which gives an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &fields);
  return std::string(buf, n);
}

}  // namespace kstr
