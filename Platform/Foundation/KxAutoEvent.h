#ifndef KXAUTOEVENT_H
#define KXAUTOEVENT_H

#include <condition_variable>
#include <mutex>

#include "KxTimePeriod.h"

// Auto-reset event: a Post releases one waiter and is then used up. A Post
// made while nobody waits is remembered for the next Wait (posts do not
// add up). Waits use the steady clock. Thread-safe.
class KxAutoEvent {
 public:
  KxAutoEvent() = default;
  KxAutoEvent(const KxAutoEvent&) = delete;
  KxAutoEvent& operator=(const KxAutoEvent&) = delete;

  void Post();
  void Reset();

  // Waits without limit for a post and takes it.
  void Wait();
  // True when a post was taken within `period`; zero or negative only tests.
  bool Wait(const KxTimePeriod& period);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_posted = false;
};

#endif
