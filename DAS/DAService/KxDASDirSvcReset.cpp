/*
 * Empties the folders in ProcessServer, which Start calls once for its placeholder entry, and the
 * snapshot backup in PostProcess, which runs only if the job is still running. Both report a
 * failure with the same message and event.
 */
#include "KxDASDirSvcReset.h"

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"

KxDASDirSvcReset::KxDASDirSvcReset(KxDASScheduler& scheduler) : KxDASDirSvc(scheduler) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "DAS RESET job created at");
}

KxDASDirSvcReset::~KxDASDirSvcReset() { DAS_LOG(KxDASLogger::eSeverityDebug, "DAS RESET job destroyed"); }

KxErrorCode KxDASDirSvcReset::ProcessServer(KxLdapServerConfig& rServer, KxDASConfig& rConfig) {
  // The storages of the entry exist in the storage layer until its clean-up.
  KxDASDSStorage::GetStorage(rConfig, rServer.m_serverName, "");
  KxDASDSStorage::GetStorage(rConfig, rServer.m_serverName, KxDASDSStorage::GetGroupsSuffix());
  const KxDASIniParams& params = rConfig.GetIniParams();
  // The snapshots go first; if that fails, the change folder is not touched. The non-zero result
  // makes Start report the failure.
  if (!KxDASDSStorage::Reset(params) || !KxDASLDIFStorage::Reset(params)) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to clear POST folder.");
    DAS_EVENT(0x315C0010);
    return 0xFFFFFFFF;
  }
  return 0;
}

KxErrorCode KxDASDirSvcReset::PostProcess() {
  if (GetScheduler().GetDASConfiguration().GetIniParams().GetBackupJobLevel() == KxDASIniParams::BJDisabled) return 0;
  KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
  // A missing backup object counts as success, as there is nothing to clear.
  if (!backup || backup->Reset()) return 0;
  DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to clear POST folder.");
  DAS_EVENT(0x315C0010);
  return 0xFFFFFFFF;
}
