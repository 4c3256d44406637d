#ifndef KXTIMEANDDATE_H
#define KXTIMEANDDATE_H

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "KxTimePeriod.h"

// A point in time with microsecond resolution, held as time since the epoch.
// The default value is time 0 (1970-01-01 00:00:00 UTC). Calendar fields and
// the text form are local time; FormatTime is UTC. A plain value (trivially
// copyable, so std::atomic<KxTimeAndDate> works).
class KxTimeAndDate {
 public:
  KxTimeAndDate() = default;
  explicit KxTimeAndDate(std::time_t seconds);
  // `seconds` since the epoch plus a sub-second part (milliseconds or finer).
  KxTimeAndDate(std::time_t seconds, const KxTimePeriod& fraction);

  // Now, read through kstr::Clock.
  static KxTimeAndDate Now();

  // Whole seconds since the epoch.
  std::time_t GetAsTimestamp() const;
  // The same instant; FormatTime already renders UTC, so nothing changes.
  KxTimeAndDate ToUtc() const { return *this; }

  // strftime of the UTC calendar time / of the local calendar time.
  std::string FormatTime(const std::string& format) const;
  std::string FormatLocaltime(const std::string& format) const;
  // Local time as "Www Mmm dd hh:mm:ss.mmm yyyy" (ctime with milliseconds);
  // the same text operator<< writes.
  std::string ToString() const;

  // Local calendar fields.
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  // 0 Sunday .. 6 Saturday.
  int GetDayOfWeek() const;

  // The same local date at hour:minute:00.
  KxTimeAndDate AtTimeOfDay(int hour, int minute) const;
  // Moves `days` calendar days on, keeping the local time of day across
  // daylight-saving changes.
  KxTimeAndDate& AddDays(int days);

  KxTimePeriod operator-(const KxTimeAndDate& o) const {
    return KxTimePeriod::FromMicroseconds(m_us - o.m_us);
  }
  bool operator==(const KxTimeAndDate& o) const { return m_us == o.m_us; }
  bool operator!=(const KxTimeAndDate& o) const { return m_us != o.m_us; }
  bool operator<(const KxTimeAndDate& o) const { return m_us < o.m_us; }
  bool operator<=(const KxTimeAndDate& o) const { return m_us <= o.m_us; }
  bool operator>(const KxTimeAndDate& o) const { return m_us > o.m_us; }
  bool operator>=(const KxTimeAndDate& o) const { return m_us >= o.m_us; }

 private:
  std::tm Local() const;
  std::int64_t m_us = 0;
};

std::ostream& operator<<(std::ostream& os, const KxTimeAndDate& t);

#endif
