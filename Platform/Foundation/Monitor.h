#ifndef KSTR_MONITOR_H
#define KSTR_MONITOR_H

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "Mutex.h"

namespace kstr {

// A mutex with one condition variable (monotonic clock). Lock/Unlock as
// kstr::Mutex; Wait and WaitFor must be called with the lock held once.
// Failures throw SysException with the pthread call's name.
class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Lock() { m_mutex.Lock(); }
  void Unlock() { m_mutex.Unlock(); }
  void Wait();
  // False when `milliseconds` passed without a wake-up.
  bool WaitFor(std::int64_t milliseconds);
  // False when the monotonic `deadline` passed without a wake-up.
  bool WaitUntil(const timespec& deadline);
  // The monotonic clock `milliseconds` from now, for WaitUntil.
  static timespec DeadlineAfter(std::int64_t milliseconds);
  void Notify();
  void NotifyAll();

 private:
  Mutex m_mutex;
  pthread_cond_t m_cond;
};

}  // namespace kstr

#endif
