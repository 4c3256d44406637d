#ifndef KXTEST_SCOPEDTIMEZONE_H
#define KXTEST_SCOPEDTIMEZONE_H

#include <string>

namespace kxtest {

// Sets TZ (and tzset) while it lives so local-time results hold anywhere;
// restores the previous setting. Process-wide: one at a time.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool m_had = false;
  std::string m_old;
};

}  // namespace kxtest

#endif
