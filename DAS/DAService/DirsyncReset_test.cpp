// Puts the directory agent's process-wide state back between tests.

#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxHashTableStorage.h"
#include "KxLDAPRecord.h"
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
});

}  // namespace
