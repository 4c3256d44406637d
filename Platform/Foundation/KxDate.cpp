#include "KxDate.h"

#include "KxTime.h"
#include "KxTimeAndDate.h"

KxDate::KxDate(const KxTimeAndDate& when) : m_day(static_cast<eDayOfWeek>(when.GetDayOfWeek())) {}

KxDate KxDate::Now() { return KxDate(KxTimeAndDate::Now()); }

void KxDate::Now(KxDate& date, KxTime& time) {
  const KxTimeAndDate now = KxTimeAndDate::Now();
  date = KxDate(now);
  time = KxTime(now);
}

KxTime::KxTime(const KxTimeAndDate& when)
    : m_hours(when.GetHour()), m_minutes(when.GetMinute()), m_seconds(when.GetSecond()) {}

KxTime KxTime::Now() { return KxTime(KxTimeAndDate::Now()); }
