/*
 * Writes the records that reach the end of an assembly line through the LDIF storage belonging to
 * the line's snapshot storage. The constructor opens that storage and the destructor closes it; in
 * between, Run stores records until the first failure. Stop, Finalize and the counter getters take
 * the task mutex before they call the storage.
 */
#include "KxDASLDIFStorageTask.h"

#include <mutex>

#include "KxDASDSStorage.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"

KxDASLDIFStorageTask::KxDASLDIFStorageTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                           KxDASAssemblyLineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext), m_tLDIFStorage(KxDASLDIFStorage::GetStorage(rStorage)) {
  if (m_tLDIFStorage.Open())
    Start();
  else
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open LDIF storage");
  DAS_LOG(KxDASLogger::eSeverityDebug, "LDIF storage task is created");
}

KxDASLDIFStorageTask::~KxDASLDIFStorageTask() {
  // Retire comes first, while m_bFailed and the storage reference that Run uses still exist; both
  // are gone once the base destructor starts.
  Retire();
  m_tLDIFStorage.Close();
  DAS_LOG(KxDASLogger::eSeverityDebug, "LDIF storage task is destroyed");
}

void KxDASLDIFStorageTask::Run() {
  RunBatch([this](void* item) {
    if (!m_bFailed && m_tLDIFStorage.Store(static_cast<KxDSLDAPRecord*>(item))) return true;
    // Store leaves a record it failed on with the caller, hence GiveBack. The exchange makes sure
    // the failure is logged once.
    if (!m_bFailed.exchange(true)) DAS_LOG(KxDASLogger::eSeverityError, "Failed to save LDIF record");
    GiveBack(item);
    return false;
  });
}

void KxDASLDIFStorageTask::Stop() {
  KxDASAssemblyLineTask::Stop();
  DAS_LOG(KxDASLogger::eSeverityDebug, "LDIF storage task is stopped");
  std::lock_guard<KxMutex> lock(Mutex());
  m_tLDIFStorage.Shutdown();
}

void KxDASLDIFStorageTask::Finalize() {
  std::lock_guard<KxMutex> lock(Mutex());
  m_tLDIFStorage.Close();
}

std::uint32_t KxDASLDIFStorageTask::GetRecordsAdded() {
  std::lock_guard<KxMutex> lock(Mutex());
  return m_tLDIFStorage.GetRecordsAdded();
}

std::uint32_t KxDASLDIFStorageTask::GetRecordsModified() {
  std::lock_guard<KxMutex> lock(Mutex());
  return m_tLDIFStorage.GetRecordsModified();
}

std::uint32_t KxDASLDIFStorageTask::GetRecordsDeleted() {
  std::lock_guard<KxMutex> lock(Mutex());
  return m_tLDIFStorage.GetRecordsDeleted();
}
