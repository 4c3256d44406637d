#ifndef KXSLEEP_H
#define KXSLEEP_H

#include <atomic>
#include <condition_variable>
#include <mutex>

// An interruptible sleep on the steady clock: Sleep() waits for the sleep
// time, or without limit, until another thread calls Post(). A post made while
// nobody sleeps is kept and ends the next sleep at once. Thread-safe; one
// thread sleeps at a time.
class KxSleep {
 public:
  enum Result { SLEEP_COMPLETED = 1, SLEEP_WOKE_UP = 2, SLEEP_ERROR = 3 };
  static constexpr long INFINITE_SLEEP = -1;

  // A replacement for the wait itself, for tests (kxtest::SleepSeam). It is
  // called with the sleep time (INFINITE_SLEEP for none) and must end early
  // with SLEEP_WOKE_UP when the sleeper is posted (see WaitForPost).
  class Hook {
   public:
    virtual ~Hook() = default;
    virtual Result Sleep(KxSleep& sleeper, long milliseconds) = 0;
  };

  // Sleeps without limit until posted.
  KxSleep();
  explicit KxSleep(long milliseconds);
  KxSleep(const KxSleep&) = delete;
  KxSleep& operator=(const KxSleep&) = delete;

  // Sets the time of the next sleep; false (and nothing set) while asleep.
  bool SetSleepTime(long milliseconds);
  long GetSleepTime() const;
  bool IsSleeping() const;

  // Sleeps; SLEEP_WOKE_UP when posted (the post is consumed), SLEEP_ERROR
  // when another thread already sleeps on this object.
  Result Sleep();
  // Wakes the sleeper, or the next sleep when nobody sleeps.
  void Post();

  // For hooks: true when posted within `milliseconds` (the post is left for
  // Sleep to consume).
  bool WaitForPost(long milliseconds);

  // Installs a hook for every sleeper of the process (null restores the real
  // wait); returns the previous one.
  static Hook* SetHook(Hook* hook);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_sleepTime;
  bool m_sleeping = false;
  bool m_posted = false;
};

#endif
