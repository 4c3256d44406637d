#include "KxDate.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "KxTime.h"
#include "KxTimeAndDate.h"

namespace {

// The local time of `seconds` through a cache of the calling thread's last
// conversion: the C library converts under a process-wide lock, which every
// decision (the policy's slot of the week) would take. The cache holds while
// the second and the TZ variable stay the same.
std::tm CachedLocalTime(std::time_t seconds) {
  struct Last {
    bool valid = false;
    std::time_t seconds = 0;
    bool hadZone = false;
    std::string zone;
    std::tm local{};
  };
  thread_local Last last;
  const char* zone = std::getenv("TZ");
  if (last.valid && last.seconds == seconds && last.hadZone == (zone != nullptr) &&
      (!zone || std::strcmp(zone, last.zone.c_str()) == 0)) {
    return last.local;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  last.valid = true;
  last.seconds = seconds;
  last.hadZone = zone != nullptr;
  last.zone = zone ? zone : "";
  last.local = local;
  return local;
}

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
  const std::tm local = CachedLocalTime(KxTimeAndDate::Now().GetAsTimestamp());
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
