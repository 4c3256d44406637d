/*
 * Carries a job from the scheduler's call to its last log line. Run picks the test body or Start;
 * Start settles which servers to process, passes each to the virtual ProcessServer, and stops at
 * the first failure or stop request. Stopping is cooperative: Stop only clears a flag under the
 * job's mutex, and the run notices when it next asks IsRunning. The logger's error state is shared
 * with the rest of the process and decides whether an early end counts as a failure.
 */
#include "KxDASDirSvc.h"

#include <mutex>
#include <vector>

#include "KxDASBackupJob.h"
#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASDirSvcReset.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxHashTableStorage.h"
#include "KxTimeAndDate.h"
#include "KxUTF8String.h"

namespace kxdas_dirsvc {

std::mutex g_tBodyMutex;
// One body shared by all jobs, created on first use; callers hold g_tBodyMutex while they touch
// the reference.
KxDASDirSvc::Body_t& Body() {
  static KxDASDirSvc::Body_t body;
  return body;
}

}  // namespace kxdas_dirsvc

std::string KxDASNowText() { return KxTimeAndDate::Now().FormatLocaltime("%c"); }

KxDASDirSvc::KxDASDirSvc(KxDASScheduler& scheduler) : m_tScheduler(scheduler) {}

KxDASDirSvc::~KxDASDirSvc() = default;

void KxDASDirSvc::SetServername(const std::string& strAddr, unsigned short usPort) {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_strAddr = strAddr;
  m_usPort = usPort;
}

std::string KxDASDirSvc::GetServername() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_strAddr;
}

unsigned short KxDASDirSvc::GetPort() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_usPort;
}

KxDASDirSvc::Status KxDASDirSvc::GetStatus() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_tStatus;
}

void KxDASDirSvc::SetStatus(Status tStatus) {
  std::lock_guard<KxMutex> lock(m_tMutex);
  m_tStatus = tStatus;
}

// A critical logger state ends the run even though nobody called Stop; IsStopped tells the two
// cases apart.
bool KxDASDirSvc::IsRunning() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateCritical;
}

bool KxDASDirSvc::IsStopped() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  return !m_bRunning;
}

void KxDASDirSvc::Stop() {
  std::lock_guard<KxMutex> lock(m_tMutex);
  DoStop();
  DAS_LOG(KxDASLogger::eSeverityInfo, "DAS job stopped at " << KxDASNowText());
}

void KxDASDirSvc::Run() {
  Body_t body;
  {
    // The body is copied and later called without this lock, so it may run for long or call
    // SetTestBody itself without a deadlock.
    std::lock_guard<std::mutex> lock(kxdas_dirsvc::g_tBodyMutex);
    body = kxdas_dirsvc::Body();
  }
  if (!body) {
    Start();
    return;
  }
  {
    std::lock_guard<KxMutex> lock(m_tMutex);
    m_bRunning = true;
  }
  body(*this);
}

void KxDASDirSvc::SetTestBody(Body_t body) {
  std::lock_guard<std::mutex> lock(kxdas_dirsvc::g_tBodyMutex);
  kxdas_dirsvc::Body() = std::move(body);
}

// Runs to its end before returning. A reset skips CheckReset and both clean-up branches in Start,
// so it cannot nest another reset.
void KxDASDirSvc::RunNestedReset() {
  KxDASDirSvcReset reset(m_tScheduler);
  reset.Start();
}

bool KxDASDirSvc::CheckReset(KxLdapConfig::serverMap_t& rMap, const KxDASIniParams& rParams) {
  bool bReset = rMap.empty();
  const std::string folder = rParams.GetSnapshotDir();
  for (auto it = rMap.begin(); !bReset && it != rMap.end(); ++it) bReset = KxDASDSStorage::IsNew(folder, it->first);
  // Checked after the folder scan and before any deletion, so a job stopped in the meantime leaves
  // the snapshots alone.
  if (!IsRunning()) return false;
  if (bReset) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "New Directory Server is detected. Performing a full update");
    RunNestedReset();
  } else {
    KxDASBackupJob::PingDASStatus(&m_tScheduler);
  }
  return IsRunning();
}

void KxDASDirSvc::Start() {
  {
    std::lock_guard<KxMutex> lock(m_tMutex);
    m_bRunning = true;
  }
  DAS_LOG(KxDASLogger::eSeverityInfo, "\nDAS job started at " << KxDASNowText());
  KxDASConfig& config = m_tScheduler.GetDASConfiguration();
  const KxDASIniParams& params = config.GetIniParams();
  KxLdapConfig::serverMap_t servers = config.getLdapConfig().getServerMap();  // copied under its lock
  SetStatus(eInProcess);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Job status - In Progress");
  KxHashTableStorage::ReleaseAll();

  const std::string addr = GetServername();
  if (IsReset()) {
    // The single placeholder entry makes the loop below call ProcessServer exactly once, however
    // many servers are configured.
    servers.clear();
    servers.emplace("Reset", KxLdapServerConfig());
    DAS_LOG(KxDASLogger::eSeverityInfo, "Reset.  Clearing Servers from map.");
    // The folders are shared by every server: a named reset resets them all.
    if (!addr.empty()) DAS_LOG(KxDASLogger::eSeverityInfo, "Reset requested for " << addr << ". Resetting all servers.");
  } else if (!CheckReset(servers, params)) {
    DAS_LOG(KxDASLogger::eSeverityInfo, "Check Reset Failed. IsRunning: ");
    return;
  }
  config.ResetCounters();

  // Stays true only while each server reached is new. One known server turns it false, since a
  // reset would also delete that server's snapshots.
  bool bNewServers = true;
  std::vector<KxLdapConfig::serverMap_t::iterator> chosen;
  if (!IsReset() && !addr.empty()) {
    auto found = servers.find(addr);
    if (found != servers.end()) chosen.push_back(found);
  } else {
    for (auto it = servers.begin(); it != servers.end(); ++it) chosen.push_back(it);
  }

  const std::string folder = params.GetSnapshotDir();
  for (auto it : chosen) {
    // Asked before ProcessServer, because a server whose storage has been opened no longer counts
    // as new.
    if (!KxDASDSStorage::IsNew(folder, it->first)) bNewServers = false;
    const KxErrorCode result = ProcessServer(it->second, config);
    if (result == 0) {
      DAS_LOG(KxDASLogger::eSeverityInfo, "Successfully processed Directory Server: " << it->first);
      DAS_EVENT(0x115C0032, makeWideString(it->first));
      if (IsRunning()) continue;
    }
    // Reached on a failure, or on a success after which the job no longer runs. With no error in
    // the logger the loop ends quietly; otherwise the server is reported as failed, even if its
    // own result was 0.
    if (KxDASLogger::s_tLogger.GetErrorState() == KxDASLogger::eStateSuccess) break;
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to process Directory Server: " << it->first);
    DAS_EVENT(0x315C0011, makeWideString(it->first));
    SetStatus(eHasError);
    if (bNewServers && !IsReset()) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Error on processing new server. Deleting snapshots");
      RunNestedReset();
    }
    break;
  }
  if (GetStatus() != eHasError) SetStatus(eInProcess);

  if (IsRunning()) {
    PostProcess();
    KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
    const bool sent = backup && backup->IsFilesSent();
    const bool empty = !backup || backup->IsEmpty();
    // Read after PostProcess, so its outcome counts. Without a backup object the run is taken as
    // unsent and empty.
    if (bNewServers && !IsReset() && !sent && empty) {
      DAS_LOG(KxDASLogger::eSeverityDebug,
              "No post file is created and send and snapshots are empty. Deleting snapshots");
      RunNestedReset();
    }
  }
  if (m_bWakeBackup && IsRunning())
    if (KxDASBackupJob* job = KxDASBackupJob::GetInstance()) job->Wakeup();
  // Cleared even when the job was stopped, so the request does not carry over to another run.
  m_bWakeBackup = false;
  DAS_LOG(KxDASLogger::eSeverityInfo, "DAS job finished at " << KxDASNowText());
}
