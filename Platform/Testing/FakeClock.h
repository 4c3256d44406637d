#ifndef KXTEST_FAKECLOCK_H
#define KXTEST_FAKECLOCK_H

#include <cstdint>
#include <ctime>

#include "Clock.h"
#include "KxTimePeriod.h"

namespace kxtest {

// Fixes the wall clock read through kstr::Clock while it lives; restores the
// previous source on destruction. Advance() may be called from any thread.
// It may end while other threads still read the clock (an agent's thread
// that a fixture stops later): the source they may have picked up just
// before lives on with the process (reused by a later clock), so they read a
// fake time once more, then the restored source. A clock may be (or be held
// by) a static object: it may end during static destruction.
class FakeClock {
 public:
  explicit FakeClock(std::time_t seconds, long nanoseconds = 0);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  timespec Now() const;
  void Set(std::time_t seconds, long nanoseconds = 0);
  void Advance(const KxTimePeriod& period);

  class Source;

 private:
  Source& m_source;  // kept for the process
  const kstr::Clock::Source* m_previous;
};

}  // namespace kxtest

#endif
