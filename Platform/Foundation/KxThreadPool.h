#ifndef KXTHREADPOOL_H
#define KXTHREADPOOL_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "KxPooledThreadFactory.h"
#include "KxRunnable.h"
#include "KxTimePeriod.h"

class KxPooledThread;

// A pool of startSize to maxSize worker threads, each running one runnable at
// a time. There is no queue: DoWork hands the runnable to an idle worker,
// or to a new one while fewer than maxSize exist; when all maxSize workers are
// busy it waits up to waitTime milliseconds for one to come free and
// otherwise fails. A worker idle for the idle period retires while more than
// startSize workers exist (an idle period of 0 retires it as soon as its
// work is done). Thread-safe; Stop must not be called from one of the
// pool's own workers.
class KxThreadPool {
 public:
  static constexpr int DEFAULT_MAX_POOL_SIZE = 100;
  static constexpr int DEFAULT_START_POOL_SIZE = 5;

  // Starts startSize workers at once. deleteRunnables: the pool deletes each
  // runnable after it ran. factory: owned by the pool; null for plain
  // workers. Throws kstr::SysException when a start worker cannot be made.
  KxThreadPool(int maxSize = DEFAULT_MAX_POOL_SIZE, int startSize = DEFAULT_START_POOL_SIZE,
               bool deleteRunnables = true, int waitTime = 0,
               const KxTimePeriod& idle = KxTimePeriod(0, 0, 1),
               KxPooledThreadFactory* factory = nullptr);
  // Stops the pool.
  ~KxThreadPool();
  KxThreadPool(const KxThreadPool&) = delete;
  KxThreadPool& operator=(const KxThreadPool&) = delete;

  // Runs `work` once on a worker. True: the pool has taken it (and deletes
  // it after the run when deleteRunnables). False: the pool is saturated
  // past the wait time, stopped, or could not make a worker; `work` was not
  // run and still belongs to the caller. A runnable the pool does not delete
  // must stay alive until its Run has returned.
  [[nodiscard]] bool DoWork(KxRunnable* work);

  // Refuses new work, stops every worker (calling Stop of the runnables in
  // progress), and returns when all worker threads have ended. Idempotent.
  void Stop();

  // Workers alive and not retiring / of those, the ones waiting for work.
  int GetTotal() const;
  int GetIdle() const;

 private:
  friend class KxPooledThread;
  using Worker = std::unique_ptr<KxPooledThread>;

  // Worker reports (see KxPooledThread).
  bool ThreadTimedOut(KxPooledThread* worker);
  void ThreadIdle(KxPooledThread* worker);
  void ThreadEnded(KxPooledThread* worker);

  // Makes and starts a worker; caller holds m_mutex. Null on failure.
  KxPooledThread* AddWorker();
  static void Reap(std::vector<Worker>& workers);

  const int m_maxSize;
  const int m_startSize;
  const bool m_deleteRunnables;
  const int m_waitTime;
  std::unique_ptr<KxPooledThreadFactory> m_factory;

  mutable std::mutex m_mutex;
  std::condition_variable m_freed;    // a worker came idle, retired, or the pool stops
  std::vector<Worker> m_workers;      // every worker thread not yet ended
  std::vector<KxPooledThread*> m_idle;
  std::vector<Worker> m_ended;        // reported their end; to be joined
  int m_total = 0;
  bool m_stopping = false;
};

#endif
