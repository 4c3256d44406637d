#include "KxDASBackupJob.h"

#include <memory>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxTimePeriod.h"

namespace {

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
  g_pBackupJob.reset();
}

bool KxDASBackupJob::IsRunning() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateFatal;
}

void KxDASBackupJob::Stop() {
  {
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

void KxDASBackupJob::Sleep() {
  SetWait(true);
  // This form never polls, so it is always at its wait.
}

void KxDASBackupJob::Wakeup() {
  SetWait(false);
  m_tWaitEvent.Post();
}

void KxDASBackupJob::Run() {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup-Restore job started.");
  while (IsRunning()) m_tWaitEvent.Wait(KxTimePeriod::FromMilliseconds(GetWaitTime()));
  DAS_LOG(KxDASLogger::eSeverityInfo, "Backup-Restore job finished.");
}
