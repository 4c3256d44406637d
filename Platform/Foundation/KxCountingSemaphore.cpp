/*
 * Implements the semaphore as a unit count under a mutex, with a condition variable to wake
 * waiters.
 */
#include "KxCountingSemaphore.h"

#include "KxOS.h"

KxCountingSemaphore::KxCountingSemaphore(long count) : m_count(count < 0 ? 0 : count) {}

void KxCountingSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition is rechecked after each wake-up, because wake-ups can be spurious and another
  // thread may already have taken the unit; the count thus never drops below zero.
  m_cv.wait(lock, [this] { return m_count > 0; });
  --m_count;
}

bool KxCountingSemaphore::Wait(const KxTimePeriod& period) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_cv.wait_for(lock, KxOS::WaitDuration(period), [this] { return m_count > 0; })) return false;
  --m_count;
  return true;
}

void KxCountingSemaphore::Unlock(long n) {
  if (n <= 0) return;
  // Notify under the lock: a waiter may destroy the semaphore once it has
  // its unit.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_count += n;
  if (n == 1) {
    m_cv.notify_one();
  } else {
    m_cv.notify_all();
  }
}

long KxCountingSemaphore::GetCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}
