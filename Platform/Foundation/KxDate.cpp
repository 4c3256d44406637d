#include "KxDate.h"

#include <ctime>

#include "KxTime.h"
#include "KxTimeAndDate.h"

namespace {

// The local time of `when`, converted once (each conversion takes the C
// library's time-zone lock).
std::tm LocalTime(const KxTimeAndDate& when) {
  const std::time_t seconds = when.GetAsTimestamp();
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

KxDate::KxDate(const KxTimeAndDate& when) : m_day(static_cast<eDayOfWeek>(when.GetDayOfWeek())) {}

KxDate KxDate::Now() { return KxDate(KxTimeAndDate::Now()); }

void KxDate::Now(KxDate& date, KxTime& time) {
  const std::tm local = LocalTime(KxTimeAndDate::Now());
  date = KxDate(static_cast<eDayOfWeek>(local.tm_wday));
  time = KxTime(local.tm_hour, local.tm_min, local.tm_sec);
}

KxTime::KxTime(const KxTimeAndDate& when) {
  const std::tm local = LocalTime(when);
  m_hours = local.tm_hour;
  m_minutes = local.tm_min;
  m_seconds = local.tm_sec;
}

KxTime KxTime::Now() { return KxTime(KxTimeAndDate::Now()); }
