/*
 * Wraps a pthread condition variable tied to the monitor's own mutex. Waits release that mutex
 * while sleeping and hold it again on return, and timed waits use absolute deadlines on the
 * monotonic clock. A wake-up doesn't prove that the awaited condition holds, so callers test it in
 * a loop, as MessageQueue does.
 */
#include "Monitor.h"

#include <cerrno>
#include <ctime>

#include "BasicException.h"

namespace kstr {

Monitor::Monitor() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock read in DeadlineAfter, as the deadline is compared against this one.
  // Being monotonic, it isn't moved by changes to the system time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) throw SysException("pthread_cond_init", rc);
}

Monitor::~Monitor() { pthread_cond_destroy(&m_cond); }

void Monitor::Wait() {
  int rc = pthread_cond_wait(&m_cond, m_mutex.GetHandle());
  if (rc != 0) throw SysException("pthread_cond_wait", rc);
}

// Each call counts from now; a loop that needs one overall limit should compute the deadline once
// and use WaitUntil.
bool Monitor::WaitFor(std::int64_t milliseconds) { return WaitUntil(DeadlineAfter(milliseconds)); }

timespec Monitor::DeadlineAfter(std::int64_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += (milliseconds % 1000) * 1000000;
  // tv_nsec must stay below one second. For 1500 ms at 10 s and 700000000 ns, the sums are 11 s
  // and 1200000000 ns, carried to 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

bool Monitor::WaitUntil(const timespec& deadline) {
  int rc = pthread_cond_timedwait(&m_cond, m_mutex.GetHandle(), &deadline);
  if (rc == ETIMEDOUT) return false;
  if (rc != 0) throw SysException("pthread_cond_timedwait", rc);
  return true;
}

void Monitor::Notify() {
  int rc = pthread_cond_signal(&m_cond);
  if (rc != 0) throw SysException("pthread_cond_signal", rc);
}

void Monitor::NotifyAll() {
  int rc = pthread_cond_broadcast(&m_cond);
  if (rc != 0) throw SysException("pthread_cond_broadcast", rc);
}

}  // namespace kstr
