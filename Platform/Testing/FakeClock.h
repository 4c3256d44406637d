#ifndef KXTEST_FAKECLOCK_H
#define KXTEST_FAKECLOCK_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "Clock.h"
#include "KxTimePeriod.h"

namespace kxtest {

// Fixes the wall clock read through kstr::Clock while it lives; restores the
// previous source on destruction. Advance() may be called from any thread.
class FakeClock : public kstr::Clock::Source {
 public:
  explicit FakeClock(std::time_t seconds, long nanoseconds = 0);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  timespec Now() const override;
  void Set(std::time_t seconds, long nanoseconds = 0);
  void Advance(const KxTimePeriod& period);

 private:
  std::atomic<std::int64_t> m_ns;
  const kstr::Clock::Source* m_previous;
};

}  // namespace kxtest

#endif
