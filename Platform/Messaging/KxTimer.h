#ifndef KXTIMER_H
#define KXTIMER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "KxErrorCode.h"
#include "KxLogger.h"
#include "KxTimePeriod.h"

class KxCallback;
class KxTimeAndDate;

// Runs callbacks' Execute() at given times on the timer's own thread: once
// (ONE_TIME) or every period (CONTINUOUS). What a callback throws is caught
// and logged ("CommFramework.KxTimer"), and the timer goes on. Callbacks are
// not owned; deregister one before deleting it.
//
// DeregisterRequest waits for a run of that callback in progress on the
// timer's thread, except when called from inside that very run. Periods and
// delays run on the steady clock; a one-time request at a wall-clock time is
// turned into a delay through kstr::Clock when it is registered.
//
// SetManual(true) stops the thread (for tests): time then stands still until
// AdvanceManual, and due callbacks run only in FireDue, on the caller's
// thread. Thread-safe.
class KxTimer {
 public:
  enum Type { ONE_TIME = 1, CONTINUOUS = 2 };

  KxTimer();
  ~KxTimer();
  KxTimer(const KxTimer&) = delete;
  KxTimer& operator=(const KxTimer&) = delete;

  // The process's shared timer.
  static KxTimer& GetDefault();

  // First run after `firstDelay`, then every `periodMs` (CONTINUOUS).
  KxErrorCode RegisterRequest(const KxTimePeriod& firstDelay, uint32_t periodMs, Type type, KxCallback* callback);
  // First run after one period.
  KxErrorCode RegisterRequest(uint32_t periodMs, Type type, KxCallback& callback);
  // One run at a wall-clock time (at once when it has passed).
  KxErrorCode RegisterOneTimeRequest(const timespec& when, KxCallback& callback);
  KxErrorCode RegisterOneTimeRequest(std::time_t when, KxCallback& callback);
  KxErrorCode RegisterOneTimeRequest(const KxTimeAndDate& when, KxCallback& callback);
  // Removes every request of the callback; 0, or ERR_CALLBACK_NOT_FOUND.
  KxErrorCode DeregisterRequest(KxCallback* callback);

  void SetManual(bool manual);
  bool IsManual() const;
  void AdvanceManual(const KxTimePeriod& period);
  // Runs every request due by now (manual time), on the calling thread;
  // returns how many runs were made.
  int FireDue();
  // Requests registered (for tests and diagnostics).
  size_t Count() const;

 private:
  typedef std::chrono::steady_clock::time_point TimePoint;
  struct Request {
    KxCallback* callback;
    std::chrono::milliseconds period;
    Type type;
  };

  TimePoint NowLocked() const;
  KxErrorCode Add(std::chrono::milliseconds delay, std::chrono::milliseconds period, Type type, KxCallback* cb);
  // Runs the first due request with the lock held on entry and exit; false
  // when none is due.
  bool RunOneDue(std::unique_lock<std::mutex>& lk);
  void StartThread();
  void StopThread(std::unique_lock<std::mutex>& lk);
  void ThreadMain();

  kstr::diag::KxLogger m_logger{"CommFramework.KxTimer"};
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::multimap<TimePoint, Request> m_requests;
  bool m_manual = false;
  bool m_stop = false;
  TimePoint m_manualNow;
  KxCallback* m_running = nullptr;
  std::thread::id m_runningThread;
  bool m_cancelRunning = false;
  std::thread m_thread;
};

#endif
