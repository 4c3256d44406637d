#ifndef KXTEST_MANUALTIMER_H
#define KXTEST_MANUALTIMER_H

#include "BrovleReset.h"
#include "KxTimePeriod.h"
#include "KxTimer.h"

namespace kxtest {

// Puts a timer (the default one unless given) into manual mode while it
// lives: its thread stops, time stands still until Advance, and FireDue runs
// the due callbacks on the calling thread. Restores automatic mode after.
class ManualTimer {
 public:
  explicit ManualTimer(KxTimer& timer = KxTimer::GetDefault()) : m_timer(timer) { m_timer.SetManual(true); }
  ~ManualTimer() { m_timer.SetManual(false); }
  ManualTimer(const ManualTimer&) = delete;
  ManualTimer& operator=(const ManualTimer&) = delete;

  void Advance(const KxTimePeriod& period) { m_timer.AdvanceManual(period); }
  // Runs what is due now; returns the number of runs.
  int FireDue() { return m_timer.FireDue(); }
  // Advance, then FireDue.
  int AdvanceAndFire(const KxTimePeriod& period) {
    Advance(period);
    return FireDue();
  }

 private:
  KxTimer& m_timer;
};

}  // namespace kxtest

#endif
