/*
 * Stamps the current time for trace records, cutting nanoseconds down: 1,999,999 ns gives 1 ms.
 */
#include "KxDataHeader.h"

#include "Clock.h"

accu_time accu_time::Now() {
  const timespec now = kstr::Clock::Now();
  accu_time t;
  t.time = now.tv_sec;
  t.millitm = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  return t;
}
