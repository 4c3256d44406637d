/*
 * Gives each object one std::thread that calls its virtual Run, and settles who ends that thread.
 * Start creates it, and Main records its identity, calls Run, then either returns and leaves the
 * join to an owner or detaches and deletes the object. Start takes m_joinMutex before m_mutex: the
 * first lets waiters join one at a time, the second covers m_tid and the handover of m_thread.
 */
#include "KxThread.h"

#include <iostream>
#include <memory>
#include <system_error>

#include "BasicException.h"
#include "KxStdMutexDestroy.h"

namespace {

void ReportEscaped(const char* what) {
  std::cerr << "KxThread: exception left Run: " << what << std::endl;
}

}  // namespace

KxThread::KxThread(KxThreadGroup& group, bool destroySelfWhenFinished)
    : m_group(group), m_destroySelf(destroySelfWhenFinished) {}

KxThread::~KxThread() {
  {
    std::lock_guard<std::mutex> join(m_joinMutex);
    if (m_thread.joinable()) {
      // A thread that joined itself would deadlock, so an object destroyed on its own thread
      // detaches instead.
      if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
      } else {
        m_thread.join();
      }
    }
  }
  // Start holds both: a thread object later built at this address (on the
  // stack) must not inherit their lock order under ThreadSanitizer.
  KxDestroyStdMutex(m_joinMutex);
  KxDestroyStdMutex(m_mutex);
}

void KxThread::Start() {
  std::lock_guard<std::mutex> join(m_joinMutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The exchange tests and claims in one step. The flag stays set after Run ends, so an object
  // can't be restarted; only a failed creation clears it.
  if (m_started.exchange(true)) throw kstr::InvalidState("KxThread::Start", "thread already started");
  try {
    // The new thread takes m_mutex first, so it sees m_thread fully assigned.
    m_thread = std::thread([this] { Main(); });
  } catch (const std::system_error& e) {
    m_started = false;
    throw kstr::SysException("pthread_create", e.code().value());
  }
}

void KxThread::Main() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tid = KxOS::CurrentThread();
  }
  m_running = true;
  // Set after m_tid, so IsOwnThread doesn't compare an identity that isn't recorded yet.
  m_begun = true;
  try {
    Run();
  } catch (const std::exception& e) {
    ReportEscaped(e.what());
  } catch (...) {
    ReportEscaped("unknown exception");
  }
  // Read after Run, so a change made while it ran still counts.
  const bool destroySelf = m_destroySelf;
  m_running = false;
  if (destroySelf) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Leaves m_thread not joinable, so the destructor that self triggers below skips its join.
      m_thread.detach();
    }
    std::unique_ptr<KxThread> self(this);
  }
}

void KxThread::SetDestroySelfWhenFinished(bool destroySelf) { m_destroySelf = destroySelf; }
bool KxThread::GetDestroySelfWhenFinished() const { return m_destroySelf; }
bool KxThread::GetRunning() const { return m_running; }
bool KxThread::HasBegunRunning() const { return m_begun; }

KxOS::Thread_t KxThread::GetThreadTid() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tid;
}

bool KxThread::IsOwnThread() const { return m_begun && GetThreadTid() == KxOS::CurrentThread(); }

void KxThread::Shutdown() {
  if (!m_started) return;
  Stop();
  WaitForThread(this);
}

void KxThread::WaitForThread(KxThread* thread) {
  if (!thread || thread->IsOwnThread()) return;
  std::lock_guard<std::mutex> join(thread->m_joinMutex);
  // A second waiter gets here once the first has joined, and finds nothing left to join.
  if (thread->m_thread.joinable() && thread->m_thread.get_id() != std::this_thread::get_id()) {
    thread->m_thread.join();
  }
}

void KxThread::Sleep(unsigned long milliseconds) { KxOS::Sleep(milliseconds); }
KxOS::Thread_t KxThread::ThisThreadTid() { return KxOS::CurrentThread(); }
void KxThread::YieldThread() { std::this_thread::yield(); }
