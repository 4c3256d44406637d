#ifndef KXTEST_SLEEPSEAM_H
#define KXTEST_SLEEPSEAM_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "KxSleep.h"

namespace kxtest {

// While it lives, every KxSleep of the process records its length here and
// ends only when the test completes it (SLEEP_COMPLETED) or the sleeper is
// posted (SLEEP_WOKE_UP), so sleeping loops run without waiting. The
// destructor restores the real wait; stop the sleeping threads first.
class SleepSeam : public KxSleep::Hook {
 public:
  SleepSeam();
  ~SleepSeam() override;
  SleepSeam(const SleepSeam&) = delete;
  SleepSeam& operator=(const SleepSeam&) = delete;

  // Lengths of the sleeps begun so far, in order (KxSleep::INFINITE_SLEEP for
  // an unlimited one).
  std::vector<long> Requested() const;
  // Waits (up to `seconds`) until `count` sleeps have begun.
  bool WaitForSleeps(std::size_t count, int seconds = 10) const;
  // Completes the oldest sleep not yet completed (also one not yet begun).
  void Complete();

  KxSleep::Result Sleep(KxSleep& sleeper, long milliseconds) override;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<long> m_requested;
  std::size_t m_completed = 0;
  bool m_closing = false;
  KxSleep::Hook* m_previous;
};

}  // namespace kxtest

#endif
