/*
 * Runs a two-pass scheme over the user line. Handle writes each record into a second storage and
 * tallies its addresses; the null end marker makes that storage play its records back through
 * Notify, which feeds the next stage. The constructor decides once whether buffering is on, and
 * Handle reads only that flag.
 */
#include "KxDASDupEmailTask.h"

#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASFilterEngineTask.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"
#include "KxHashTableStorage.h"

KxDASDupEmailTask::KxDASDupEmailTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                     KxDASFilterEngineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext),
      m_tTempStorage(KxDASDSStorage::GetStorage(rStorage.GetConfig(), rStorage.GetOriginalName(),
                                                KxDASDSStorage::GetBufferSuffix())) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Duplicate email task is created");
  // The table belongs to the next stage, so without one there is nothing to count into.
  if (rStorage.GetConfig().GetIniParams().IsDropDuplicateEmail() && pNext) {
    m_pDuplicateMail = pNext->GetDuplicateMailHT(true);
    if (m_pDuplicateMail) {
      m_bBuffering = m_tTempStorage.Open();
      // Passing records on unchecked keeps the line from waiting for ever;
      // the error line fails the run, so nothing unchecked is kept.
      if (!m_bBuffering) DAS_LOG(KxDASLogger::eSeverityError, "Failed to open duplicate email buffer storage");
    }
  }
  // Started last, once the table and the flag that Handle reads are settled.
  Start();
}

KxDASDupEmailTask::~KxDASDupEmailTask() {
  // Runs use both the table and the buffer, so this comes before either is let go.
  Retire();
  KxHashTableStorage::Release(m_pDuplicateMail);
  m_tTempStorage.CloseOnError();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Duplicate email task is destroyed");
}

void KxDASDupEmailTask::Stop() { KxDASAssemblyLineTask::Stop(); }

bool KxDASDupEmailTask::Notify(KxDSLDAPRecord* pRecord) {
  if (!IsRunning()) return false;
  NextTask()->Push(pRecord);
  return true;
}

bool KxDASDupEmailTask::Handle(KxDSLDAPRecord* pRecord) {
  if (!pRecord) {
    if (m_bBuffering) m_tTempStorage.Process(*this);
    return true;
  }
  if (!m_bBuffering) {
    NextTask()->Push(pRecord);
    return true;
  }
  const KxDASContext* context = pRecord->Context();
  // The context is carried as decimal text, which the group users task parses again from
  // KxContextID; 0 stands for no context.
  pRecord->AddValue("KxContextID", context ? std::to_string(context->ContextID()) : std::string("0"), false, false,
                    false);
  m_tTempStorage.AddRecord(*pRecord, false);
  pRecord->EmailToHashtable(m_pDuplicateMail);
  // The stored copy and the address count must both be taken before the record goes.
  Storage().DestroyRecord(pRecord, false, false);
  return true;
}

void KxDASDupEmailTask::Run() {
  RunBatch([this](void* item) { return Handle(static_cast<KxDSLDAPRecord*>(item)); }, true);
}
