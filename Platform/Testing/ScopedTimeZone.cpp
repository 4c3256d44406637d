/*
 * Swaps the TZ variable and makes both the C library and KxDate take up the change, on entry and
 * on exit.
 */
#include "ScopedTimeZone.h"

#include <cstdlib>
#include <ctime>

#include "KxDate.h"

namespace kxtest {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* old = std::getenv("TZ");
  m_had = old != nullptr;
  // Copied because setenv() may invalidate the pointer from getenv().
  if (m_had) m_old = old;
  setenv("TZ", tz, 1);
  tzset();
  KxDate::ZoneChanged();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (m_had) {
    setenv("TZ", m_old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  KxDate::ZoneChanged();
}

}  // namespace kxtest
