#ifndef KXOS_H
#define KXOS_H

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <iosfwd>

class KxTimePeriod;

// Thin operating-system services shared by the lock and thread classes.
class KxOS {
 public:
  // A thread's identity: kernel thread id and pthread handle. Ordered, so it
  // can key a map; streams as the id in decimal.
  struct Thread_t {
    pid_t id = 0;
    pthread_t handle = 0;

    bool operator<(const Thread_t& o) const {
      return id != o.id ? id < o.id : handle < o.handle;
    }
    bool operator==(const Thread_t& o) const { return id == o.id && handle == o.handle; }
    bool operator!=(const Thread_t& o) const { return !(*this == o); }
  };

  // The calling thread's identity.
  static Thread_t CurrentThread();
  // Blocks the calling thread for `milliseconds`.
  static void Sleep(unsigned long milliseconds);
  // A period as a bounded, non-negative wait length for the steady-clock waits
  // of the lock classes (zero or negative: do not wait).
  static std::chrono::microseconds WaitDuration(const KxTimePeriod& period);
};

std::ostream& operator<<(std::ostream& os, const KxOS::Thread_t& tid);

#endif
