/*
 * Replaces real sleeping with a wait the test controls. Sleeping threads append to m_requested and
 * the test raises m_completed, both under m_mutex.
 */
#include "SleepSeam.h"

#include <chrono>

namespace kxtest {

// m_previous is the last member, so the mutex and counters exist before other threads can reach
// the hook.
SleepSeam::SleepSeam() : m_previous(KxSleep::SetHook(this)) {}

SleepSeam::~SleepSeam() {
  KxSleep::SetHook(m_previous);
  std::lock_guard<std::mutex> g(m_mutex);
  m_closing = true;
  m_cv.notify_all();
}

std::vector<long> SleepSeam::Requested() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_requested;
}

bool SleepSeam::WaitForSleeps(std::size_t count, int seconds) const {
  std::unique_lock<std::mutex> l(m_mutex);
  return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_requested.size() >= count; });
}

void SleepSeam::Complete() {
  std::lock_guard<std::mutex> g(m_mutex);
  ++m_completed;
  m_cv.notify_all();
}

// A sleep's position in m_requested is its ticket: the first has index 0 and ends once m_completed
// is 1, so an early Complete() still counts.
KxSleep::Result SleepSeam::Sleep(KxSleep& sleeper, long milliseconds) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    index = m_requested.size();
    m_requested.push_back(milliseconds);
    m_cv.notify_all();
  }
  // The post arrives through the sleeper and the completion through us, so
  // the two are watched in short turns.
  for (;;) {
    // Called without m_mutex, so that Complete() and other sleepers can proceed meanwhile.
    if (sleeper.WaitForPost(2)) return KxSleep::SLEEP_WOKE_UP;
    std::unique_lock<std::mutex> l(m_mutex);
    if (m_completed > index || m_closing) return KxSleep::SLEEP_COMPLETED;
    m_cv.wait_for(l, std::chrono::milliseconds(2));
    if (m_completed > index || m_closing) return KxSleep::SLEEP_COMPLETED;
  }
}

}  // namespace kxtest
