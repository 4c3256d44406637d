/*
 * Waits on a condition variable until the time runs out or m_posted is set, or leaves the wait to
 * a process-wide hook. Sleep holds m_sleeping true from start to end, which is what turns away a
 * second sleeper and a new sleep time.
 */
#include "KxSleep.h"

#include <chrono>

namespace {
std::atomic<KxSleep::Hook*> g_hook{nullptr};
}

KxSleep::KxSleep() : m_sleepTime(INFINITE_SLEEP) {}

KxSleep::KxSleep(long milliseconds) : m_sleepTime(milliseconds) {}

bool KxSleep::SetSleepTime(long milliseconds) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_sleeping) return false;
  m_sleepTime = milliseconds;
  return true;
}

long KxSleep::GetSleepTime() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_sleepTime;
}

bool KxSleep::IsSleeping() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_sleeping;
}

KxSleep::Result KxSleep::Sleep() {
  long time;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_sleeping) return SLEEP_ERROR;
    m_sleeping = true;
    time = m_sleepTime;
  }
  Result result;
  // m_mutex is free during the hook, which may call WaitForPost, and that locks it.
  if (Hook* hook = g_hook.load()) {
    result = hook->Sleep(*this, time);
  } else {
    std::unique_lock<std::mutex> l(m_mutex);
    auto posted = [this] { return m_posted; };
    if (time < 0) {
      m_cv.wait(l, posted);
    } else {
      m_cv.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(time), posted);
    }
    // Decided by the flag, not the clock: a post that arrives right at the deadline still counts
    // as a wake-up.
    result = m_posted ? SLEEP_WOKE_UP : SLEEP_COMPLETED;
  }
  std::lock_guard<std::mutex> g(m_mutex);
  // A post that comes after the result was settled as completed is kept for the next sleep.
  if (result == SLEEP_WOKE_UP) m_posted = false;
  m_sleeping = false;
  return result;
}

void KxSleep::Post() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_posted = true;
  }
  m_cv.notify_all();
}

bool KxSleep::WaitForPost(long milliseconds) {
  std::unique_lock<std::mutex> l(m_mutex);
  // A negative time becomes 0, which only checks for a post already made.
  return m_cv.wait_for(l, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds), [this] { return m_posted; });
}

KxSleep::Hook* KxSleep::SetHook(Hook* hook) { return g_hook.exchange(hook); }
