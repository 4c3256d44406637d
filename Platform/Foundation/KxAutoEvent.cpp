#include "KxAutoEvent.h"

#include "KxOS.h"

void KxAutoEvent::Post() {
  // Notify under the lock: a waiter may destroy the event as soon as it
  // sees the post.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted = true;
  m_cv.notify_one();
}

void KxAutoEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted = false;
}

void KxAutoEvent::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_posted; });
  m_posted = false;
}

bool KxAutoEvent::Wait(const KxTimePeriod& period) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, KxOS::WaitDuration(period), [this] { return m_posted; })) return false;
  m_posted = false;
  return true;
}
