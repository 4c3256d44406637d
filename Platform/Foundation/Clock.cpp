/*
 * Now asks the installed source, or the system's real-time clock when there is none; Time and
 * NowMicros build on it.
 */
#include "Clock.h"

#include <atomic>

namespace kstr {
namespace {
std::atomic<const Clock::Source*> g_source{nullptr};
}

timespec Clock::Now() {
  // Pairs with the exchange in SetSource, so a source's construction is visible before its use.
  const Source* s = g_source.load(std::memory_order_acquire);
  if (s) return s->Now();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::time_t Clock::Time() { return Now().tv_sec; }

std::int64_t Clock::NowMicros() {
  timespec ts = Now();
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const Clock::Source* Clock::SetSource(const Source* source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace kstr
