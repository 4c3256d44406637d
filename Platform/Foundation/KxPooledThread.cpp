/*
 * Runs a pool worker's loop: it sleeps on a semaphore, and GoToWork or a stop request wakes it. An
 * assigned runnable is run, released, and only then is the worker reported idle to the pool. The
 * runnable and its flags are shared with the pool's threads under the worker's own lock, whereas
 * the stop flag is atomic.
 */
#include "KxPooledThread.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "KxThreadPool.h"

namespace {

void ReportEscapedRunnable(const char* what) {
  std::cerr << "KxPooledThread: exception left a pooled runnable: " << what << std::endl;
}

}  // namespace

KxPooledThread::KxPooledThread(KxThreadGroup& group, KxThreadPool* pool, const KxTimePeriod& timeout)
    : KxThread(group, false), m_pool(pool), m_timeout(timeout) {}

KxPooledThread::~KxPooledThread() {
  Shutdown();
  // Declared outside the locked block, so the runnable is deleted after the lock is released.
  std::unique_ptr<KxRunnable> drop;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleteWork) drop.reset(m_work);
    m_work = nullptr;
  }
}

void KxPooledThread::Run() {
  bool timed = true;
  while (!IsStopRequested()) {
    const long limit = timed ? static_cast<long>(std::max<std::int64_t>(0, m_timeout.MilliSeconds())) : -1;
    if (!Wait(limit)) {
      if (ReportTimeout()) break;
      timed = false;  // kept by the pool: a zero time-out must not spin
      continue;
    }
    // A wake-up for a stop may bring no runnable; the loop then goes back to test the stop flag.
    if (KxRunnable* work = GetWork()) {
      RunWork(work);
      ReleaseWork();
      // This must follow ReleaseWork: once idle, the worker may be given new work at once, and a
      // later release would wipe it.
      ReportIdle();
      timed = true;
    }
  }
  ReportEnd();
}

void KxPooledThread::Stop() {
  RequestStop();
  std::lock_guard<std::mutex> lock(m_lock);
  // The lock is held during the call, so the worker cannot go on to delete the runnable meanwhile.
  // The runnable's Stop must therefore not call back into a method that takes this lock.
  if (m_work && m_inRun) m_work->Stop();
}

void KxPooledThread::RequestStop() {
  // Set before the wake-up, so that the woken loop finds it.
  m_stop = true;
  m_wake.Unlock(1);
}

void KxPooledThread::GoToWork(KxRunnable* work, bool deleteWhenDone) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_work = work;
    m_deleteWork = deleteWhenDone;
  }
  // Signalled after the runnable is stored, or the worker could wake, find nothing and sleep again
  // with work assigned.
  m_wake.Unlock(1);
}

bool KxPooledThread::Wait(long milliseconds) {
  if (milliseconds < 0) {
    m_wake.Wait();
    return true;
  }
  return m_wake.Wait(KxTimePeriod::FromMilliseconds(milliseconds));
}

KxRunnable* KxPooledThread::GetWork() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_work;
}

void KxPooledThread::RunWork(KxRunnable* work) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_inRun = true;
  }
  try {
    work->Run();
  } catch (const std::exception& e) {
    ReportEscapedRunnable(e.what());
  } catch (...) {
    ReportEscapedRunnable("unknown exception");
  }
  // From here on a runnable the caller owns may already be gone.
  std::lock_guard<std::mutex> lock(m_lock);
  m_inRun = false;
}

void KxPooledThread::ReleaseWork() {
  KxRunnable* done = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleteWork) done = m_work;
    m_work = nullptr;
    m_deleteWork = false;
  }
  // Deleted unlocked: a runnable's destructor may take locks that are taken
  // before this worker's (the pool's, a server's).
  try {
    std::unique_ptr<KxRunnable> drop(done);
  } catch (...) {
    ReportEscapedRunnable("destructor of a pooled runnable threw");
  }
}

bool KxPooledThread::ReportTimeout() { return m_pool && m_pool->ThreadTimedOut(this); }

void KxPooledThread::ReportIdle() {
  if (m_pool) m_pool->ThreadIdle(this);
}

void KxPooledThread::ReportEnd() {
  if (m_pool) m_pool->ThreadEnded(this);
}
