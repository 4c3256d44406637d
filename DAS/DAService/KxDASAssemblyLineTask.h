#ifndef KXDASASSEMBLYLINETASK_H
#define KXDASASSEMBLYLINETASK_H

#include <cstddef>
#include <deque>
#include <functional>

#include "KxMutex.h"
#include "KxQueueWithTask.h"
#include "KxQueuedThreadPool.h"
#include "KxRunnable.h"

class KxDASDSStorage;

// One stage of a directory pipeline: an input queue of record pointers on
// the scheduler's pool, the next stage (not owned), the storage the records
// belong to, a running flag and a run lock. The queue is armed at
// construction; a concrete task calls Start when its set-up succeeded.
//
// Records are always given back: a run that cannot process its batch
// (stopped, critical state) hands every record it popped back to the
// storage with GiveBack and still re-arms, so the queue drains and the
// storage's in-service count reaches 0.
//
// A concrete task's destructor calls Retire first, so that no pool run can
// start on the half-destroyed object; the owner deletes a task only while it
// holds the task's run lock or no run can be in progress.
class KxDASAssemblyLineTask : public KxRunnable {
 public:
  KxDASAssemblyLineTask(KxDASDSStorage& storage, kstr::NVC::Base::KxQueuedThreadPool& pool,
                        KxDASAssemblyLineTask* next);
  ~KxDASAssemblyLineTask() override;
  KxDASAssemblyLineTask(const KxDASAssemblyLineTask&) = delete;
  KxDASAssemblyLineTask& operator=(const KxDASAssemblyLineTask&) = delete;

  void Run() override = 0;
  // Clears the running flag; queued records are given back by later runs.
  void Stop() override;

  // Started and the status logger not in its critical state.
  bool IsRunning();
  // Re-arms the queue (whether running or not: a stopped task drains).
  void Reschedule();
  void Start();

  std::size_t Push(void* item) { return m_tQueue.Push(item); }
  void Pop(std::deque<void*>& items) { m_tQueue.Pop(items); }
  KxDASAssemblyLineTask* NextTask() const { return m_pNextTask; }
  KxDASDSStorage& Storage() const { return m_tStorage; }
  KxMutex& Mutex() { return m_tMutex; }
  KxMutex& RunLock() { return m_tLock; }

 protected:
  // One run of the pipeline protocol, under the run lock: pops the whole
  // queue and hands each item, in arrival order, to `handle`; null items are
  // passed over unless `passNull`. When the task is not running, or
  // `handle` returns false (it has disposed of its item), the rest of the
  // batch is given back. Ends by re-arming the queue.
  void RunBatch(const std::function<bool(void* item)>& handle, bool passNull = false);
  // Hands a record (and a previous version attached to it) back to the
  // storage without changing the snapshot. Null is passed over.
  void GiveBack(void* item);
  // Gives back every record of `items` and empties it.
  void GiveBackAll(std::deque<void*>& items);
  // Stops runs for good (see the class comment) and gives back what is
  // still queued: a run withdrawn by the close would have done it.
  void Retire() {
    m_tQueue.Close();
    std::deque<void*> rest;
    Pop(rest);
    GiveBackAll(rest);
  }

 private:
  bool m_bRunning = false;
  KxDASAssemblyLineTask* m_pNextTask;
  KxQueueWithTask m_tQueue;
  KxDASDSStorage& m_tStorage;
  KxMutex m_tMutex{""};
  KxMutex m_tLock{""};
};

#endif
