#include "FakeClock.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace kxtest {

class FakeClock::Source : public kstr::Clock::Source {
 public:
  explicit Source(std::int64_t ns) : m_ns(ns) {}
  timespec Now() const override {
    const std::int64_t ns = m_ns.load();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
  }
  std::atomic<std::int64_t> m_ns;
};

namespace {

// One source per clock ever built, kept for the process: a few bytes each.
// Reusing one could hand a late reader another test's time; keeping them is
// simpler and as cheap.
FakeClock::Source& NewSource(std::int64_t ns) {
  static std::mutex mutex;
  static std::deque<FakeClock::Source> sources;  // emplace_back keeps the others where they are
  std::lock_guard<std::mutex> lock(mutex);
  return sources.emplace_back(ns);
}

}  // namespace

FakeClock::FakeClock(std::time_t seconds, long nanoseconds)
    : m_source(NewSource(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds)) {
  m_previous = kstr::Clock::SetSource(&m_source);
}

FakeClock::~FakeClock() { kstr::Clock::SetSource(m_previous); }

timespec FakeClock::Now() const { return m_source.Now(); }

void FakeClock::Set(std::time_t seconds, long nanoseconds) {
  m_source.m_ns.store(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds);
}

void FakeClock::Advance(const KxTimePeriod& period) { m_source.m_ns.fetch_add(period.MicroSeconds() * 1000); }

}  // namespace kxtest
