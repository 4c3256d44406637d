/*
 * Polls the ini file's status and turns a change, or a pending request flag, into a re-read, a
 * configuration reload and a queued update. The run, start and request flags are atomics shared
 * between threads, while the last file status is one process-wide record behind its own mutex.
 * Stop and Run meet through m_tStopEvent.
 */
#include "KxDASConfigMonitor.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxExit.h"

namespace {

std::mutex g_tMonitorStatMutex;
struct stat64& MonitorFileStatus() {
  // Shared by every monitor in the process and outliving them, so a new monitor starts from what
  // an earlier one left.
  static struct stat64 status = {};
  return status;
}

}  // namespace

KxDASConfigMonitor::KxDASConfigMonitor(KxDASScheduler* pScheduler, KxDASConfig& rConfig, KxDASIniParams& rParams)
    : m_tDASConfig(rConfig), m_tDASIniParams(rParams), m_pScheduler(pScheduler) {}

void KxDASConfigMonitor::ResetFileStatus() {
  std::lock_guard<std::mutex> lock(g_tMonitorStatMutex);
  std::memset(&MonitorFileStatus(), 0, sizeof(struct stat64));
}

bool KxDASConfigMonitor::IsRunning() {
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateFatal;
}

void KxDASConfigMonitor::Run() {
  // Set before the loop, so a Stop during the first check already knows that it has to wait.
  m_bStarted = true;
  while (IsRunning() && m_tDASIniParams.IsDASEnabledUID()) {
    MonitorConfig("das.ini");
    m_tSleep.Sleep();
  }
  if (KxDASLogger::s_tLogger.GetErrorState() == KxDASLogger::eStateFatal) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "DAS exits");
    kstr::Exit(0);
    // Reached only when a test's exit hook returns: let Stop end.
  }
  m_tStopEvent.Post();
}

void KxDASConfigMonitor::Stop() {
  // Cleared before the post, so the woken loop sees it and ends. Nothing sets it back: a stopped
  // monitor does not run again.
  m_bRunning = false;
  m_tSleep.Post();
  // The loop posts its stop event once: only the first Stop waits for it.
  if (m_bStarted && !m_bStopWaited.exchange(true)) m_tStopEvent.Wait();
}

bool KxDASConfigMonitor::MonitorConfig(const std::string& strPath) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(g_tMonitorStatMutex);
    changed = m_tDASIniParams.IniFileStat(strPath, MonitorFileStatus());
  }
  if (!changed && !m_bSync) return false;
  std::cout << "DAS config changed, reload" << std::endl;
  if (m_pScheduler)
    m_pScheduler->ReReadIniFile();
  else
    m_tDASIniParams.ReadFileFromDisk("das.ini");
  if (m_pScheduler) {
    DASStatusData status;
    m_pScheduler->GetStatus(status);
    if (status.lastStatus != DAS_IDLE) {
      DAS_LOG(KxDASLogger::eSeverityError, "DAS is currently synching with DS.  Cannot update at this time.");
    } else {
      // The reload precedes the queued update, so that the update finds the new settings in place.
      m_tDASConfig.UpdateConfiguration(true);
      m_pScheduler->DoUpdate("", 0);
      DAS_LOG(KxDASLogger::eSeverityDebug, "Manually update DS and send it to sync server");
    }
  }
  m_bSync = false;
  return true;
}
