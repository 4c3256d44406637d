#ifndef KXTHREAD_H
#define KXTHREAD_H

#include <atomic>
#include <mutex>
#include <thread>

#include "KxOS.h"
#include "KxRunnable.h"
#include "KxThreadGroup.h"

// A runnable with a thread of its own: Start runs Run() on a new thread.
//
// An exception leaving Run is caught on the thread and reported with one line
// on stderr; it never reaches std::terminate.
//
// Lifetime: by default the owner stops the thread, waits for it
// (WaitForThread or Shutdown) and deletes the object. With
// SetDestroySelfWhenFinished(true) the object deletes itself when Run returns;
// it must then be heap-allocated and nobody may touch it after Start. A derived
// class whose Run uses its own members must end the thread in its own
// destructor (Shutdown); the base destructor only joins.
class KxThread : public KxRunnable {
 public:
  explicit KxThread(KxThreadGroup& group = KxThreadGroup::GetDefaultThreadGroup(),
                    bool destroySelfWhenFinished = false);
  ~KxThread() override;
  KxThread(const KxThread&) = delete;
  KxThread& operator=(const KxThread&) = delete;

  // Starts the thread. Throws kstr::InvalidState when already started and
  // kstr::SysException("pthread_create", code) when no thread could be made.
  virtual void Start();
  virtual void SetDestroySelfWhenFinished(bool destroySelf);
  virtual bool GetDestroySelfWhenFinished() const;
  // True while Run executes.
  virtual bool GetRunning() const;

  // True once the thread has begun running (stays true after it ends).
  bool HasBegunRunning() const;
  // The identity recorded by the thread when it began; empty before.
  KxOS::Thread_t GetThreadTid() const;
  // True when called on this object's own thread.
  bool IsOwnThread() const;

  // Asks Run to end (virtual Stop) and, unless called on the thread itself,
  // waits until it has ended. Nothing happens when never started.
  void Shutdown();

  // Returns when `thread`'s thread has ended (at once when it never started,
  // for null, or when called on that thread itself).
  static void WaitForThread(KxThread* thread);
  static void Sleep(unsigned long milliseconds);
  static KxOS::Thread_t ThisThreadTid();
  static void YieldThread();

 private:
  void Main();

  KxThreadGroup& m_group;
  mutable std::mutex m_mutex;  // m_thread handover to the new thread, m_tid
  std::mutex m_joinMutex;      // one joiner at a time
  std::thread m_thread;
  KxOS::Thread_t m_tid;
  std::atomic<bool> m_destroySelf;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_begun{false};
  std::atomic<bool> m_running{false};
};

#endif
