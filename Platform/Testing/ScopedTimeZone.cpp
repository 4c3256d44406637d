#include "ScopedTimeZone.h"

#include <cstdlib>
#include <ctime>

namespace kxtest {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* old = std::getenv("TZ");
  m_had = old != nullptr;
  if (m_had) m_old = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (m_had) {
    setenv("TZ", m_old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace kxtest
