/*
 * Holds an instant as microseconds since the epoch and derives calendar fields and text from it
 * through the C library. Reading floors to whole seconds and then uses gmtime_r or localtime_r;
 * the sub-second part is handled apart, since std::tm has no field for it. Calendar changes edit
 * the local std::tm and go back through mktime, which also normalises fields that are out of
 * range.
 */
#include "KxTimeAndDate.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include "Clock.h"

namespace {

constexpr std::int64_t kUsPerSecond = 1000000;

// Floor division, so instants before the epoch keep a non-negative fraction.
std::int64_t FloorSeconds(std::int64_t us) {
  // For -500000 us this gives -((500000 + 999999) / 1000000) = -1, where plain division would give
  // 0.
  return us >= 0 ? us / kUsPerSecond : -((-us + kUsPerSecond - 1) / kUsPerSecond);
}

std::string Format(const std::tm& tm, const std::string& format) {
  if (format.empty()) return std::string();
  // strftime gives 0 both for "too small" and for an empty result; grow a
  // few times, then accept the empty result.
  for (std::size_t size = 128; size <= 65536; size *= 8) {
    // The sizes tried are 128, 1024, 8192 and 65536 bytes; text that does not fit the last one
    // comes back empty.
    std::vector<char> buf(size);
    std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n);
  }
  return std::string();
}

}  // namespace

KxTimeAndDate::KxTimeAndDate(std::time_t seconds)
    : m_us(static_cast<std::int64_t>(seconds) * kUsPerSecond) {}

KxTimeAndDate::KxTimeAndDate(std::time_t seconds, const KxTimePeriod& fraction)
    : m_us(static_cast<std::int64_t>(seconds) * kUsPerSecond + fraction.MicroSeconds()) {}

KxTimeAndDate KxTimeAndDate::Now() {
  KxTimeAndDate t;
  t.m_us = kstr::Clock::NowMicros();
  return t;
}

std::time_t KxTimeAndDate::GetAsTimestamp() const {
  return static_cast<std::time_t>(FloorSeconds(m_us));
}

std::tm KxTimeAndDate::Local() const {
  std::time_t s = GetAsTimestamp();
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

std::string KxTimeAndDate::FormatTime(const std::string& format) const {
  std::time_t s = GetAsTimestamp();
  std::tm tm{};
  gmtime_r(&s, &tm);
  return Format(tm, format);
}

std::string KxTimeAndDate::FormatLocaltime(const std::string& format) const {
  return Format(Local(), format);
}

std::string KxTimeAndDate::ToString() const {
  // Subtracting the floored seconds leaves 0 to 999999 even before the epoch: -500000 - (-1 *
  // 1000000) = 500000, printed as .500.
  const int ms = static_cast<int>((m_us - FloorSeconds(m_us) * kUsPerSecond) / 1000);
  char msText[8];
  std::snprintf(msText, sizeof msText, ".%03d ", ms);
  const std::tm tm = Local();
  return Format(tm, "%a %b %d %H:%M:%S") + msText + Format(tm, "%Y");
}

int KxTimeAndDate::GetHour() const { return Local().tm_hour; }
int KxTimeAndDate::GetMinute() const { return Local().tm_min; }
int KxTimeAndDate::GetSecond() const { return Local().tm_sec; }
int KxTimeAndDate::GetDayOfWeek() const { return Local().tm_wday; }

KxTimeAndDate KxTimeAndDate::AtTimeOfDay(int hour, int minute) const {
  std::tm tm = Local();
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving holds at the new time; the flag copied from
  // this instant may differ from it.
  tm.tm_isdst = -1;
  return KxTimeAndDate(mktime(&tm));
}

KxTimeAndDate& KxTimeAndDate::AddDays(int days) {
  // Set aside because mktime returns whole seconds only.
  const std::int64_t fraction = m_us - FloorSeconds(m_us) * kUsPerSecond;
  std::tm tm = Local();
  // May run past the end of the month: February 29, 2024 plus one day is February 30, which mktime
  // turns into March 1.
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  m_us = static_cast<std::int64_t>(mktime(&tm)) * kUsPerSecond + fraction;
  return *this;
}

std::ostream& operator<<(std::ostream& os, const KxTimeAndDate& t) { return os << t.ToString(); }
