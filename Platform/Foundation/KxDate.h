#ifndef KXDATE_H
#define KXDATE_H

class KxTime;
class KxTimeAndDate;

// A local calendar date, as far as the policy week needs it: the day of the
// week. Read "now" through kstr::Clock. A plain value.
class KxDate {
 public:
  enum eDayOfWeek { SUNDAY = 0, MONDAY, TUESDAY, WEDNESDAY, THURSDAY, FRIDAY, SATURDAY };

  KxDate() = default;
  explicit KxDate(eDayOfWeek day) : m_day(day) {}
  // The local date of `when`.
  explicit KxDate(const KxTimeAndDate& when);

  static KxDate Now();
  // Today's date and the time of day from one clock reading, so the pair
  // never straddles midnight. Code that tests a slot of the week uses this.
  static void Now(KxDate& date, KxTime& time);
  // Code that changes the time zone (the TZ variable and tzset) calls this
  // after the change: Now(date, time) keeps each thread's last conversion
  // for the rest of its second until then.
  static void ZoneChanged();

  eDayOfWeek GetDayOfWeek() const { return m_day; }

 private:
  eDayOfWeek m_day = SUNDAY;
};

#endif
