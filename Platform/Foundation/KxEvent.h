#ifndef KXEVENT_H
#define KXEVENT_H

#include <condition_variable>
#include <mutex>

#include "KxTimePeriod.h"

// Manual-reset event: once posted it stays posted, releasing every waiter,
// until Reset. Waits use the steady clock. Thread-safe.
class KxEvent {
 public:
  KxEvent() = default;
  KxEvent(const KxEvent&) = delete;
  KxEvent& operator=(const KxEvent&) = delete;

  void Post();
  void Reset();
  bool Posted() const;

  // Waits without limit until posted.
  void Wait();
  // True when posted within `period`; a zero or negative period only tests.
  bool Wait(const KxTimePeriod& period);
  // As Wait(period), the period in milliseconds.
  bool wait(long milliseconds);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_posted = false;
};

#endif
