#ifndef KXCOUNTINGSEMAPHORE_H
#define KXCOUNTINGSEMAPHORE_H

#include <condition_variable>
#include <mutex>

#include "KxTimePeriod.h"

// Counting semaphore: Wait takes one unit, Unlock gives units back. Waits use
// the steady clock. Thread-safe.
class KxCountingSemaphore {
 public:
  explicit KxCountingSemaphore(long count = 0);
  KxCountingSemaphore(const KxCountingSemaphore&) = delete;
  KxCountingSemaphore& operator=(const KxCountingSemaphore&) = delete;

  // Waits without limit for a unit and takes it.
  void Wait();
  // True when a unit was taken within `period`; zero or negative only tests.
  bool Wait(const KxTimePeriod& period);
  // Gives `n` units back, waking up to `n` waiters.
  void Unlock(long n = 1);
  long GetCount() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_count;
};

#endif
