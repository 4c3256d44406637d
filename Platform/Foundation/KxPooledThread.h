#ifndef KXPOOLEDTHREAD_H
#define KXPOOLEDTHREAD_H

#include <atomic>
#include <mutex>

#include "KxCountingSemaphore.h"
#include "KxThread.h"
#include "KxTimePeriod.h"

class KxThreadPool;

// One worker of a KxThreadPool. The pool creates it through its
// KxPooledThreadFactory, owns it, and hands it one runnable at a time.
//
// The worker protocol, each step virtual so a derived worker (made by a
// derived factory) can replace Run and keep per-worker state, such as local
// data handed to each runnable before it runs:
//   Wait(ms)        wait on the worker's semaphore for work or a stop;
//   on time-out     ReportTimeout(): the pool decides whether the worker
//                   retires (then IsStopRequested() turns true);
//   GetWork()       the runnable the pool assigned with GoToWork;
//   RunWork(w)      runs it, catching everything it throws;
//   ReleaseWork()   forgets it under the worker's lock, then deletes it
//                   unlocked when the pool asked;
//   ReportIdle()    puts the worker back on the pool's idle list;
//   ReportEnd()     last step of Run: the pool joins and deletes the worker.
class KxPooledThread : public KxThread {
 public:
  KxPooledThread(KxThreadGroup& group, KxThreadPool* pool, const KxTimePeriod& timeout);
  // Deletes an assigned runnable that never ran when the pool asked for that.
  ~KxPooledThread() override;

  // The worker loop. Waits at most the time-out for work after each piece of
  // work (a zero time-out does not wait), then reports the time-out; a
  // worker the pool keeps then waits without limit.
  void Run() override;
  // Asks the loop to end and stops the runnable in progress (its Stop).
  void Stop() override;

  // Called by the pool: assigns `work` to this idle worker and wakes it.
  virtual void GoToWork(KxRunnable* work, bool deleteWhenDone);
  // Waits for a wake-up (work or stop): true when woken. Negative
  // milliseconds wait without limit, 0 only tests.
  virtual bool Wait(long milliseconds);

  const KxTimePeriod& GetTimeout() const { return m_timeout; }
  KxThreadPool* GetPool() const { return m_pool; }

 protected:
  bool IsStopRequested() const { return m_stop; }
  KxRunnable* GetWork();
  void RunWork(KxRunnable* work);
  virtual void ReleaseWork();
  virtual bool ReportTimeout();
  virtual void ReportIdle();
  virtual void ReportEnd();

 private:
  friend class KxThreadPool;
  // Ends the loop without touching the runnable (retirement, pool stop).
  void RequestStop();

  KxThreadPool* m_pool;
  KxTimePeriod m_timeout;
  KxCountingSemaphore m_wake;
  std::mutex m_lock;  // m_work, m_deleteWork, m_inRun
  KxRunnable* m_work = nullptr;
  bool m_deleteWork = false;
  bool m_inRun = false;  // m_work is inside its Run
  std::atomic<bool> m_stop{false};
  bool m_retired = false;  // guarded by the pool's lock
};

#endif
