#ifndef KXTIME_H
#define KXTIME_H

class KxTimeAndDate;

// A local time of day in whole seconds (milliseconds are not kept). Read
// "now" through kstr::Clock; see KxDate::Now(date, time) for a date and a
// time from one reading. A plain value.
class KxTime {
 public:
  KxTime() = default;
  KxTime(int hours, int minutes, int seconds) : m_hours(hours), m_minutes(minutes), m_seconds(seconds) {}
  // The local time of day of `when`.
  explicit KxTime(const KxTimeAndDate& when);

  static KxTime Now();

  int GetHours() const { return m_hours; }
  int GetMinutes() const { return m_minutes; }
  int GetSeconds() const { return m_seconds; }

 private:
  int m_hours = 0;
  int m_minutes = 0;
  int m_seconds = 0;
};

#endif
