/*
 * Gates the job on the task's own flag; Run releases the mutex before the job starts, so Stop can
 * get in meanwhile.
 */
#include "KxDASDirSvcTask.h"

#include <mutex>

#include "KxDASLogger.h"

void KxDASDirSvcTask::Run() {
  if (IsRunning()) m_pDirSvc->Run();
}

void KxDASDirSvcTask::Stop() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_pDirSvc->Stop();
  m_bRunning = false;
}

bool KxDASDirSvcTask::IsRunning() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateCritical;
}
