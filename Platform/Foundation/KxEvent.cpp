#include "KxEvent.h"

#include "KxOS.h"

void KxEvent::Post() {
  // Notify under the lock: a waiter may destroy the event as soon as it
  // sees the post.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted = true;
  m_cv.notify_all();
}

void KxEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted = false;
}

bool KxEvent::Posted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_posted;
}

void KxEvent::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_posted; });
}

bool KxEvent::Wait(const KxTimePeriod& period) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, KxOS::WaitDuration(period), [this] { return m_posted; });
}

bool KxEvent::wait(long milliseconds) { return Wait(KxTimePeriod::FromMilliseconds(milliseconds)); }
