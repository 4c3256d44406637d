#include "FakeClock.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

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

// Sources are kept for the process and reused once their clock has ended: a
// late reader then reads another clock's time, never a destroyed object.
class Sources {
 public:
  FakeClock::Source& Take(std::int64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_free.empty()) return m_all.emplace_back(ns);  // the others stay where they are
    FakeClock::Source& s = *m_free.back();
    m_free.pop_back();
    s.m_ns.store(ns);
    return s;
  }
  void Give(FakeClock::Source& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(&s);
  }

 private:
  std::mutex m_mutex;
  std::deque<FakeClock::Source> m_all;
  std::vector<FakeClock::Source*> m_free;
};

// Never destroyed: a clock held by another static object (a fuzz harness's)
// ends during static destruction, in no order with a static pool.
Sources& TheSources() {
  static Sources* const sources = new Sources;
  return *sources;
}

}  // namespace

FakeClock::FakeClock(std::time_t seconds, long nanoseconds)
    : m_source(TheSources().Take(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds)) {
  m_previous = kstr::Clock::SetSource(&m_source);
}

FakeClock::~FakeClock() {
  kstr::Clock::SetSource(m_previous);
  TheSources().Give(m_source);
}

timespec FakeClock::Now() const { return m_source.Now(); }

void FakeClock::Set(std::time_t seconds, long nanoseconds) {
  m_source.m_ns.store(static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds);
}

void FakeClock::Advance(const KxTimePeriod& period) { m_source.m_ns.fetch_add(period.MicroSeconds() * 1000); }

}  // namespace kxtest
