#ifndef KXQUEUEWITHTASK_H
#define KXQUEUEWITHTASK_H

#include <cstddef>
#include <deque>
#include <mutex>

#include "KxQueuedThreadPool.h"
#include "KxRunnable.h"

// An item queue bound to a queued thread pool that gets a callback task run
// on the pool when items wait. SetCallbackTask arms the queue: the next time
// items wait (at once if some do) the task is queued once on the pool and
// the queue is disarmed; the task drains the queue with Pop and arms it again
// (SetCallbackTask) when it wants more. Items pushed during a run wait for the
// next armed run, which starts as soon as the run in progress has ended.
// No item is lost; each is popped once. Thread-safe.
//
// The task must outlive the queue's last run; the destructor withdraws a
// run still waiting in the pool and waits for a run in progress (so it must
// not run on the pool inside that run). The pool must outlive the queue.
class KxQueueWithTask {
 public:
  explicit KxQueueWithTask(kstr::NVC::Base::KxQueuedThreadPool& pool);
  ~KxQueueWithTask();
  KxQueueWithTask(const KxQueueWithTask&) = delete;
  KxQueueWithTask& operator=(const KxQueueWithTask&) = delete;

  // Arms the queue with `task` (not owned; null disarms).
  void SetCallbackTask(KxRunnable* task);
  // Appends an item; returns the number of items waiting after it.
  std::size_t Push(void* item);
  // Moves every waiting item to the back of `out`, in arrival order.
  void Pop(std::deque<void*>& out);
  std::size_t Size() const;
  // Disarms for good, withdraws a waiting run and waits for a run in
  // progress; the destructor does the same. For owners whose task dies
  // before the queue (call it from the task's destructor).
  void Close();

 private:
  // What the pool runs: the task, then a re-queue when armed and items wait.
  class Runner : public KxRunnable {
   public:
    explicit Runner(KxQueueWithTask& queue) : m_queue(queue) {}
    void Run() override;

   private:
    KxQueueWithTask& m_queue;
  };

  // Caller holds m_mutex; true when the runner must be queued.
  bool TakeDispatch();
  void Dispatch();

  kstr::NVC::Base::KxQueuedThreadPool& m_pool;
  Runner m_runner{*this};
  mutable std::mutex m_mutex;
  std::deque<void*> m_items;
  KxRunnable* m_task = nullptr;
  bool m_armed = false;
  bool m_scheduled = false;  // the runner waits in the pool or runs
  bool m_closed = false;
};

#endif
