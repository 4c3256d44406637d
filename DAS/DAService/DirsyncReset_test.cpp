// Puts the directory agent's process-wide state back between tests.

#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxHashTableStorage.h"
#include "KxLDAPRecord.h"
#include "ResetPlatform.h"

namespace {

kxtest::ResetHook g_dirsyncReset("dirsync", [] {
  KxDASLogger::s_tLogger.ResetAll();
  KxDASIniParams::ResetLocalIP();
  KxLDAPRecord::ResetAttributeNames();
  KxHashTableStorage::DestroyAll();
});

}  // namespace
