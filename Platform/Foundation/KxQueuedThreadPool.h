#ifndef KXQUEUEDTHREADPOOL_H
#define KXQUEUEDTHREADPOOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KxRunnable.h"

namespace kstr {
namespace NVC {
namespace Base {

// A thread pool with a bounded work queue. QueueWork appends a runnable; a
// worker takes it and calls its Run, holding the thread for as long as Run
// lasts. Workers are started on demand, up to the maximum. The pool never
// deletes a runnable: the caller keeps it alive until its Run has returned
// or Withdraw has removed it. Thread-safe; Stop and Withdraw must not be
// called from a run of the pool itself (they wait for runs to end).
class KxQueuedThreadPool {
 public:
  // maxThreads workers at most (at least 1), startThreads made by Start, at
  // most queueBound runnables waiting (0: no bound). The last three
  // arguments are accepted for the callers' form and not used.
  KxQueuedThreadPool(int maxThreads, int startThreads, std::size_t queueBound, int = 0, int = 0, bool = false);
  // Stops the pool.
  ~KxQueuedThreadPool();
  KxQueuedThreadPool(const KxQueuedThreadPool&) = delete;
  KxQueuedThreadPool& operator=(const KxQueuedThreadPool&) = delete;

  // Makes the start workers and accepts work. Idempotent; false after Stop.
  bool Start();
  // 0 when `work` is queued; non-zero when the queue is full, the pool is
  // not started or has stopped.
  int QueueWork(KxRunnable* work);
  // Removes every waiting entry of `work` and waits until no worker runs
  // it. True when an entry was removed.
  bool Withdraw(KxRunnable* work);
  // Refuses new work, drops what waits (never run), waits for the runs in
  // progress and ends the workers. Idempotent.
  void Stop();

  int GetMaxThreads() const { return m_maxThreads; }
  // Workers made so far.
  int GetThreadCount() const;
  std::size_t GetQueueSize() const;

 private:
  void Worker(std::size_t index);
  // Caller holds m_mutex.
  void AddWorker();

  const int m_maxThreads;
  const int m_startThreads;
  const std::size_t m_queueBound;

  mutable std::mutex m_mutex;
  std::condition_variable m_work;  // work queued, or stop
  std::condition_variable m_done;  // a run ended
  std::deque<KxRunnable*> m_queue;
  std::vector<std::thread> m_threads;
  std::vector<KxRunnable*> m_running;  // per worker: the runnable in Run, or null
  int m_idle = 0;
  bool m_started = false;
  bool m_stopped = false;
};

}  // namespace Base
}  // namespace NVC
}  // namespace kstr

#endif
