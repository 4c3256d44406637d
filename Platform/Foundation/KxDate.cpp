#include "KxDate.h"

#include <atomic>
#include <ctime>

#include "KxTime.h"
#include "KxTimeAndDate.h"

namespace {

std::atomic<unsigned> g_zoneGeneration{0};

// The local time of `seconds` through a cache of the calling thread's last
// conversion: the C library converts under a process-wide lock, which every
// decision (the policy's slot of the week) would take. The cache holds for
// the same second until the next ZoneChanged.
std::tm CachedLocalTime(std::time_t seconds) {
  struct Last {
    bool valid = false;
    std::time_t seconds = 0;
    unsigned zone = 0;
    std::tm local{};
  };
  thread_local Last last;
  const unsigned zone = g_zoneGeneration.load(std::memory_order_acquire);
  if (last.valid && last.seconds == seconds && last.zone == zone) return last.local;
  std::tm local{};
  localtime_r(&seconds, &local);
  last = Last{true, seconds, zone, local};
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

void KxDate::ZoneChanged() { g_zoneGeneration.fetch_add(1, std::memory_order_acq_rel); }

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
