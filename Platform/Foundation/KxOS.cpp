/*
 * Implements thread identity, sleeping and the conversion of a KxTimePeriod into a wait length
 * that is safe to add to a clock reading.
 */
#include "KxOS.h"

#include <unistd.h>

#include <ostream>
#include <thread>

#include "KxTimePeriod.h"

KxOS::Thread_t KxOS::CurrentThread() {
  Thread_t t;
  t.id = gettid();
  t.handle = pthread_self();
  return t;
}

void KxOS::Sleep(unsigned long milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::chrono::microseconds KxOS::WaitDuration(const KxTimePeriod& period) {
  // Far beyond any real wait, yet far from overflowing steady_clock arithmetic.
  constexpr std::int64_t kMaxUs = std::int64_t{100} * 365 * 24 * 3600 * 1000000;
  // Clamped at both ends: -5 becomes 0, and 200 years becomes 100 years of 365 days.
  std::int64_t us = period.MicroSeconds();
  if (us < 0) us = 0;
  if (us > kMaxUs) us = kMaxUs;
  return std::chrono::microseconds(us);
}

std::ostream& operator<<(std::ostream& os, const KxOS::Thread_t& tid) { return os << tid.id; }
