/*
 * Moves queued records in batches to a stage's handler, or back to the storage once the stage is
 * stopped or the logger is critical. The constructor arms the queue with this task, and RunBatch
 * arms it again when it ends. m_tLock is held for a whole run but m_tMutex only briefly, so Stop
 * can take effect between two items.
 */
#include "KxDASAssemblyLineTask.h"

#include <mutex>

#include "KxDASDSStorage.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"

KxDASAssemblyLineTask::KxDASAssemblyLineTask(KxDASDSStorage& storage, kstr::NVC::Base::KxQueuedThreadPool& pool,
                                             KxDASAssemblyLineTask* next)
    : m_pNextTask(next), m_tQueue(pool), m_tStorage(storage) {
  m_dat = nullptr;
  m_tQueue.SetCallbackTask(this);
}

KxDASAssemblyLineTask::~KxDASAssemblyLineTask() { Retire(); }

bool KxDASAssemblyLineTask::IsRunning() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateCritical;
}

void KxDASAssemblyLineTask::Start() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_bRunning = true;
}

void KxDASAssemblyLineTask::Stop() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_bRunning = false;
}

void KxDASAssemblyLineTask::Reschedule() { m_tQueue.SetCallbackTask(this); }

void KxDASAssemblyLineTask::RunBatch(const std::function<bool(void* item)>& handle, bool passNull) {
  std::lock_guard<KxMutex> run(m_tLock);
  std::deque<void*> batch;
  Pop(batch);
  while (!batch.empty()) {
    void* item = batch.front();
    batch.pop_front();
    if (!item && !passNull) continue;
    if (!IsRunning()) {
      GiveBack(item);
      GiveBackAll(batch);
      break;
    }
    // With items A, B and C and false returned for B, only C is given back here.
    if (!handle(item)) {
      GiveBackAll(batch);
      break;
    }
  }
  Reschedule();
}

void KxDASAssemblyLineTask::GiveBack(void* item) {
  auto* record = static_cast<KxDSLDAPRecord*>(item);
  if (!record) return;
  // Detached first, so the record no longer points to the previous version when that is destroyed.
  if (KxDSLDAPRecord* previous = record->GetExistingRecord()) {
    record->SetLDIFState(record->GetLDIFState(), nullptr);
    m_tStorage.DestroyRecord(previous, false, true);
  }
  m_tStorage.DestroyRecord(record, false, true);
}

void KxDASAssemblyLineTask::GiveBackAll(std::deque<void*>& items) {
  for (void* item : items) GiveBack(item);
  items.clear();
}
