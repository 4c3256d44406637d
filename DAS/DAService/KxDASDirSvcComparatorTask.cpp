/*
 * Sorts fresh directory records into unchanged, changed, new and repeated by looking each one up
 * in the snapshot storage. RunBatch feeds the queued items to Handle, whose result says whether
 * the batch may go on. Each record leaves Handle by one route: destroyed, given back, or pushed to
 * the next task.
 */
#include "KxDASDirSvcComparatorTask.h"

#include "KxDASDSStorage.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"

KxDASDirSvcComparatorTask::KxDASDirSvcComparatorTask(KxDASDSStorage& rStorage,
                                                     kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                                     KxDASAssemblyLineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Comparator task is created");
  Start();
}

KxDASDirSvcComparatorTask::~KxDASDirSvcComparatorTask() {
  // Called here because, once this destructor is done, Run no longer resolves to this class.
  Retire();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Comparator task is destroyed");
}

void KxDASDirSvcComparatorTask::Stop() {
  KxDASAssemblyLineTask::Stop();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Comparator task is stopped");
}

bool KxDASDirSvcComparatorTask::Handle(KxDSLDAPRecord* pRecord) {
  KxDASDSStorage& storage = Storage();
  bool repeated = false;
  KxDSLDAPRecord* stored = nullptr;
  if (pRecord->HasGUID()) {
    if (!storage.SetUseDN(false)) {
      DAS_LOG(KxDASLogger::eSeverityCritical, "Invalid or corrupt object guids in the DS. Record DN: "
                                                  << pRecord->GetDN() << ". " << KxLDAPRecord::GetGUIDAttribute()
                                                  << ": " << pRecord->GetGUID());
      GiveBack(pRecord);
      return false;
    }
    stored = storage.GetRecord(pRecord->GetGUID(), repeated);
  } else {
    storage.SetUseDN(true);
    stored = storage.GetRecord(pRecord->GetDN(), repeated);
  }
  // Tested before stored: a repeated key also yields null, and the record would otherwise go on as
  // a new one.
  if (repeated) {
    DAS_LOG(KxDASLogger::eSeverityWarning, "Duplicate object in the DS. Record DN: " << pRecord->GetDN());
    storage.DestroyRecord(pRecord, false, true);
    return true;
  }
  if (stored && *stored == *pRecord) {
    // The lookup has already marked the key as present, so Clean will not report this object as
    // deleted.
    storage.DestroyRecord(stored, false, true);
    storage.DestroyRecord(pRecord, false, true);
    return true;
  }
  pRecord->SetLDIFState(stored ? KxDSLDAPRecord::eDelete : KxDSLDAPRecord::eAdd, stored);
  if (NextTask())
    NextTask()->Push(pRecord);
  else
    GiveBack(pRecord);
  return true;
}

void KxDASDirSvcComparatorTask::Run() {
  RunBatch([this](void* item) { return Handle(static_cast<KxDSLDAPRecord*>(item)); });
}
