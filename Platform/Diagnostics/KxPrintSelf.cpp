/*
 * Builds the standard print-self header. HeaderTime turns the current clock reading into local
 * time text, and PrintHeader sets it between two rules.
 */
#include "KxPrintSelf.h"

#include <cstdio>
#include <ctime>
#include <ostream>

#include "Clock.h"

std::string KxPrintSelf::HeaderTime() {
  // Names spelled out: ctime's text does not follow the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One reading supplies both seconds and milliseconds, so the two parts belong to the same
  // instant.
  const timespec now = kstr::Clock::Now();
  tm t;
  if (!localtime_r(&now.tv_sec, &t)) return std::string();
  char buf[64];
  // %3d right-aligns the day, and the division truncates: 999999999 ns prints as 999.
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d.%ld %d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, now.tv_nsec / 1000000, t.tm_year + 1900);
  return buf;
}

void KxPrintSelf::PrintHeader(std::ostream& stream, const std::string& name, int level) {
  const std::string rule(70, '-');
  stream << rule << "\r\n"
         << name << " - PrintSelf - Level: " << level << "\r\n"
         << "Time: " << HeaderTime() << "\r\n"
         << rule << "\r\n";
}
