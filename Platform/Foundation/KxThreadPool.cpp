/*
 * Hands each runnable straight to a worker thread, with m_mutex guarding the worker lists and the
 * count. DoWork takes an idle worker, adds one, or waits on m_freed; workers report back through
 * ThreadIdle, ThreadTimedOut and ThreadEnded. A worker can't join itself, so ThreadEnded parks it
 * in m_ended until a later DoWork or Stop reaps it outside the lock.
 */
#include "KxThreadPool.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "BasicException.h"
#include "KxPooledThread.h"
#include "KxThreadGroup.h"

// Out-of-range values are pulled in: maxSize 0 with startSize 5 gives 1 and 1, and a negative
// waitTime becomes 0.
KxThreadPool::KxThreadPool(int maxSize, int startSize, bool deleteRunnables, int waitTime,
                           const KxTimePeriod& idle, KxPooledThreadFactory* factory)
    : m_maxSize(std::max(1, maxSize)),
      m_startSize(std::clamp(startSize, 0, std::max(1, maxSize))),
      m_deleteRunnables(deleteRunnables),
      m_waitTime(std::max(0, waitTime)),
      m_factory(factory) {
  if (!m_factory) m_factory = std::make_unique<KxPooledThreadFactory>();
  m_factory->SetTimeout(idle);
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_startSize; ++i) {
      KxPooledThread* worker = AddWorker();
      if (!worker) throw kstr::SysException("pthread_create", EAGAIN);
      m_idle.push_back(worker);
    }
  } catch (...) {
    // Unwinding has already released the lock, so Stop can take it. The call is needed here
    // because a constructor that throws gets no destructor call.
    Stop();
    throw;
  }
}

KxThreadPool::~KxThreadPool() { Stop(); }

KxPooledThread* KxThreadPool::AddWorker() {
  Worker worker;
  try {
    worker = m_factory->GetPooledThread(KxThreadGroup::GetDefaultThreadGroup(), this);
    if (!worker) return nullptr;
    worker->SetDestroySelfWhenFinished(false);  // the pool deletes its workers
    worker->Start();
  } catch (const std::exception& e) {
    std::cerr << "KxThreadPool: cannot start a worker: " << e.what() << std::endl;
    return nullptr;
  }
  // Listed and counted only once started, so a failed start leaves both unchanged. The new thread
  // may already be reporting, but its report waits for the m_mutex the caller holds.
  m_workers.push_back(std::move(worker));
  ++m_total;
  return m_workers.back().get();
}

bool KxThreadPool::DoWork(KxRunnable* work) {
  if (!work) return false;
  std::vector<Worker> ended;
  bool taken = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    ended.swap(m_ended);
    // One deadline for the whole loop: a wakeup that loses its worker to another caller doesn't
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_waitTime);
    while (!m_stopping) {
      KxPooledThread* worker = nullptr;
      if (!m_idle.empty()) {
        worker = m_idle.back();  // the most recently idle: colder ones may retire
        m_idle.pop_back();
      } else if (m_total < m_maxSize) {
        worker = AddWorker();
        if (!worker) break;
      }
      if (worker) {
        worker->GoToWork(work, m_deleteRunnables);
        taken = true;
        break;
      }
      // A timeout alone doesn't end the loop: a worker that came idle or a slot that opened right
      // at the deadline is still used.
      if (m_freed.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() &&
          m_total >= m_maxSize) {
        break;
      }
    }
  }
  Reap(ended);
  return taken;
}

void KxThreadPool::Stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // With the workers moved out, a late ThreadEnded finds no entry and leaves them alone, and a
    // second Stop has none to join.
    workers.swap(m_workers);
    for (Worker& w : m_ended) workers.push_back(std::move(w));
    m_ended.clear();
    m_idle.clear();
    m_total = 0;
  }
  m_freed.notify_all();
  // Outside the pool lock: a runnable's Stop may call back into its owner.
  for (Worker& w : workers) w->Stop();
  for (auto it = workers.begin(); it != workers.end();) {
    if ((*it)->IsOwnThread()) {
      // Called from a worker (unsupported): it cannot join itself; leave it.
      static_cast<void>(it->release());
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  Reap(workers);
}

void KxThreadPool::Reap(std::vector<Worker>& workers) {
  for (Worker& w : workers) KxThread::WaitForThread(w.get());
  workers.clear();
}

int KxThreadPool::GetTotal() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_total;
}

int KxThreadPool::GetIdle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_idle.size());
}

bool KxThreadPool::ThreadTimedOut(KxPooledThread* worker) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With startSize 1 and four idle workers, three retire (at totals 4, 3 and 2) and the last is
  // refused at 1.
  if (m_stopping || m_total <= m_startSize) return false;
  auto it = std::find(m_idle.begin(), m_idle.end(), worker);
  if (it == m_idle.end()) return false;  // already handed new work
  m_idle.erase(it);
  // The count drops before the thread has ended, so DoWork may replace it at once; m_retired keeps
  // ThreadEnded from subtracting it again.
  --m_total;
  worker->m_retired = true;
  worker->RequestStop();
  m_freed.notify_all();  // room for a new worker
  return true;
}

void KxThreadPool::ThreadIdle(KxPooledThread* worker) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return;
    m_idle.push_back(worker);
  }
  m_freed.notify_one();
}

void KxThreadPool::ThreadEnded(KxPooledThread* worker) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find_if(m_workers.begin(), m_workers.end(),
                         [worker](const Worker& w) { return w.get() == worker; });
  if (it == m_workers.end()) return;  // Stop has it
  if (!worker->m_retired) {
    // Ended on its own (a derived loop): it still counted.
    auto idle = std::find(m_idle.begin(), m_idle.end(), worker);
    if (idle != m_idle.end()) m_idle.erase(idle);
    --m_total;
  }
  m_ended.push_back(std::move(*it));
  m_workers.erase(it);
}
