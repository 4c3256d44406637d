/*
 * Runs a background loop that asks the synchronisation service how the last delivery ended and
 * then drops or restores the snapshot backup. The flag m_bWait, under m_tMutex, holds the loop
 * back from asking: Wakeup clears it, while Sleep, a decided answer or used-up retries set it. Two
 * events join the threads: m_tWaitEvent cuts the loop's pause short, and m_tProcessEvent tells
 * Sleep that the loop is back at its wait. PingDASStatus takes the same decision on its caller's
 * thread.
 */
#include "KxDASBackupJob.h"

#include <memory>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASEvent.h"
#include "KxDASSyncService.h"
#include "KxUTF8String.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxTimePeriod.h"

namespace {

// Callers of GetInstance use the pointer after this lock is gone, so Release has to come after
// their last use.
std::mutex g_tBackupJobMutex;
std::unique_ptr<KxDASBackupJob> g_pBackupJob;

}  // namespace

KxDASBackupJob* KxDASBackupJob::GetInstance(KxDASScheduler* pScheduler) {
  std::lock_guard<std::mutex> lock(g_tBackupJobMutex);
  if (!g_pBackupJob) g_pBackupJob.reset(new KxDASBackupJob(pScheduler));
  g_pBackupJob->m_pScheduler = pScheduler;
  return g_pBackupJob.get();
}

KxDASBackupJob* KxDASBackupJob::GetInstance() {
  std::lock_guard<std::mutex> lock(g_tBackupJobMutex);
  return g_pBackupJob.get();
}

void KxDASBackupJob::Release() {
  std::lock_guard<std::mutex> lock(g_tBackupJobMutex);
  if (!g_pBackupJob) return;
  g_pBackupJob.reset();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job deleted.");
}

// A fatal logger state ends the loop as well, without a Stop.
bool KxDASBackupJob::IsRunning() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateFatal;
}

void KxDASBackupJob::Stop() {
  {
    // The flag is cleared before the post; the other way round, the loop could wake, still read
    // true and go back to a full wait.
    std::lock_guard<KxMutex> lock(m_tMutex);
    m_bRunning = false;
  }
  m_tWaitEvent.Post();
}

void KxDASBackupJob::SetWait(bool bWait) {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_bWait = bWait;
}

bool KxDASBackupJob::IsWaiting() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bWait;
}

unsigned int KxDASBackupJob::GetWaitTime() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_pScheduler ? m_pScheduler->GetDASConfiguration().GetIniParams().GetBackupJobWait() : 60000;
}

// Blocks until Run has come back to its top with retries at -1, or has ended, since both post
// m_tProcessEvent. It must therefore not be called on the thread that runs the loop.
void KxDASBackupJob::Sleep() {
  if (IsWaiting()) return;
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job is put to sleep.");
  // The flag goes first, so that the loop woken by the post finds it set and answers on its next
  // pass.
  SetWait(true);
  m_tWaitEvent.Post();
  m_tProcessEvent.Wait();
}

void KxDASBackupJob::Wakeup() {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job is ordered to wake up.");
  SetWait(false);
  m_tWaitEvent.Post();
}

// True means the answer was final, even when Reset or Restore failed: the failure is logged and
// the caller still stops asking. It takes no lock of the job, because Run calls it with m_tMutex
// held.
bool KxDASBackupJob::Decide(KxDASScheduler* pScheduler, int status, const std::string& strFile, bool bPing) {
  KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
  if (!backup) return false;
  const char* who = bPing ? "Backup-Restore job (Ping). " : "Backup-Restore job. ";
  if (status == KxDASSyncService::TrSuccess) {
    DAS_LOG(KxDASLogger::eSeverityInfo, who << "Files are succesfully delivered to Sync.Server.");
    if (!backup->Reset()) DAS_LOG(KxDASLogger::eSeverityError, "Failed to reset DAS DS backup.");
    return true;
  }
  if (status == KxDASSyncService::TrError) {
    DAS_LOG(KxDASLogger::eSeverityInfo, who << "Sync.Server reported error for file." << strFile
                                            << ". Restoring snapshots");
    DAS_EVENT(0x115C0045, makeWideString(strFile));
    if (!backup->Restore(pScheduler->GetDASConfiguration().GetIniParams(), strFile)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to restore snapshots for " << strFile << " file.");
      DAS_EVENT(0x315C001D, makeWideString(strFile));
    }
    return true;
  }
  return false;
}

void KxDASBackupJob::PingDASStatus(KxDASScheduler* pScheduler) {
  const KxDASIniParams& params = pScheduler->GetDASConfiguration().GetIniParams();
  KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
  if (params.GetBackupJobLevel() != KxDASIniParams::BJFull || !params.IsBackupPrePingEnabled() || !backup ||
      !backup->IsFilesSent() || backup->IsEmpty())
    return;
  std::string file;
  const int status = KxDASSyncService(pScheduler->GetDASConfiguration()).GetLastStatus(file);
  // A closed gate answers without asking: nothing was learnt.
  if (!KxDASSyncService::IsRunning()) return;
  // A decided ping also sets the job waiting, so the loop does not ask about a delivery that is
  // already settled.
  if (Decide(pScheduler, status, file, true))
    if (KxDASBackupJob* job = GetInstance()) job->SetWait(true);
}

void KxDASBackupJob::Run() {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job started.");
  // Above 0 this counts undecided answers; -1 means the loop is about to rest and owes Sleep a
  // post.
  int retries = 0;
  while (IsRunning()) {
    const unsigned int wait = GetWaitTime();
    if (IsWaiting() || retries != 0) {
      if (retries == -1) {
        m_tProcessEvent.Post();
        retries = 0;
      }
      m_tWaitEvent.Wait(KxTimePeriod::FromMilliseconds(wait));
    }
    if (!IsRunning()) break;
    const KxDASIniParams& params = m_pScheduler->GetDASConfiguration().GetIniParams();
    KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
    // A wait that merely timed out lands here with m_bWait still set, so an idle job goes round
    // once per period without asking.
    if (IsWaiting() || params.GetBackupJobLevel() != KxDASIniParams::BJFull || !backup || backup->IsEmpty()) {
      retries = -1;
      continue;
    }
    std::string file;
    const int status = KxDASSyncService(m_pScheduler->GetDASConfiguration()).GetLastStatus(file);
    // An answer given while the gate closes, or after Stop, decides nothing.
    if (!KxDASSyncService::IsRunning() || !IsRunning()) continue;
    bool decided;
    {
      // Sleep() during the ask may have returned at once (on a post left
      // from an earlier pass) and an update now owns the files: a late
      // answer is dropped. Held across Decide, so a Sleep() that comes
      // later waits for the decision to finish.
      std::lock_guard<KxMutex> lock(m_tMutex);
      if (m_bWait) {
        DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job was put to sleep during its ask: answer dropped.");
        retries = -1;
        continue;
      }
      decided = Decide(m_pScheduler, status, file, false);
      // Set directly because m_tMutex is already held here, and SetWait would lock it again.
      if (decided) m_bWait = true;
    }
    if (decided) {
      retries = -1;
      continue;
    }
    if (status == KxDASSyncService::TrNetwork)
      DAS_LOG(KxDASLogger::eSeverityError, "Network failure communicating with Sync.Service.");
    if (status == KxDASSyncService::TrSyncService)
      DAS_LOG(KxDASLogger::eSeverityError, "Sync.Service returned wrong response.");
    if (status != KxDASSyncService::TrPending && status != KxDASSyncService::TrNetwork &&
        status != KxDASSyncService::TrSyncService) {
      // Any other answer changes nothing, the retry count included; the
      // next ask still waits a poll period rather than follow at once.
      m_tWaitEvent.Wait(KxTimePeriod::FromMilliseconds(wait));
      continue;
    }
    // With a retry count of 3, the first three undecided answers leave retries at 1, 2 and 3; the
    // fourth makes it 4 and ends the asking.
    if (++retries > static_cast<int>(params.GetBackupRetryCount())) {
      DAS_LOG(KxDASLogger::eSeverityInfo, "Backup-Restore job is going to wait until next update.");
      SetWait(true);
      retries = 0;
    } else {
      DAS_LOG(KxDASLogger::eSeverityInfo, "Backup-Restore job pending. Retry " << retries);
    }
  }
  // Frees a Sleep() still blocked when the loop ends; it would otherwise wait for a pass that does
  // not come.
  m_tProcessEvent.Post();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job finished.");
}
