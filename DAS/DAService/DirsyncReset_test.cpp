// Puts the directory agent's process-wide state back between tests.

#include "KxDAService.h"
#include "KxDAServiceFactory.h"
#include "KxDASBackupJob.h"
#include "KxDASConfigMonitor.h"
#include "KxDASDSBackup.h"
#include "KxDASDirSvc.h"
#include "KxDASDSStorage.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxDASSyncService.h"
#include "KxExit.h"
#include "KxHashTableStorage.h"
#include "KxLDAPRecord.h"
#include "KxProxyFactories.h"
#include "ResetPlatform.h"

namespace {

kxtest::ResetHook g_dirsyncReset("dirsync", [] {
  KxDASLogger::s_tLogger.ResetAll();
  KxDASIniParams::ResetLocalIP();
  KxDASLDIFStorage::Destroy();
  KxDASDSStorage::Destroy();
  KxDASDSStorage::SetMemoryReading(nullptr);
  KxDASLDIFStorage::SetJoin(nullptr);
  KxDASDSBackup::DestroyInstance();
  KxLDAPRecord::ResetAttributeNames();
  KxLDAPRecord::ResetRecordRules();
  KxHashTableStorage::DestroyAll();
  KxDASDirSvc::SetTestBody(nullptr);
  KxDASSyncService::ResetForTests();
  KxDASBackupJob::Release();
  kstr::SetExitHook(nullptr);
  KxDASConfigMonitor::ResetFileStatus();
  // Parallel test binaries must never meet on the REST trigger's port.
  KxDASScheduler::SetRestPort(0);
  KxDAService::SetStartHook(nullptr);
  // A local handle a failed test left behind takes its service with it.
  delete KxDAServiceLocalProxy::s_instance;
  KxDAServiceLocalProxy::s_instance = nullptr;
  KxDAServiceLocalProxy::s_referenceCount = 0;
  // The library's factory is the one found for the interface again.
  auto factories = KxProxyFactories::Instance();
  factories->DeRegisterFactory(&g_KxDAServiceFactory);
  factories->RegisterFactory<KxDAServiceBase>(&g_KxDAServiceFactory);
});

// Also before the first reset.
const bool g_dirsyncRestPort = (KxDASScheduler::SetRestPort(0), true);

}  // namespace
