// Puts the host's and the directory agent's process-wide state back between
// tests.

#include "KxDAService.h"
#include "KxDAServiceFactory.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxDirHost.h"
#include "KxExit.h"
#include "ResetPlatform.h"

namespace {

kxtest::ResetHook g_dirhostReset("dirhost", [] {
  KxDirHost::ResetUpgradeCounters();
  KxDAService::SetStartHook(nullptr);
  delete KxDAServiceLocalProxy::s_instance;
  KxDAServiceLocalProxy::s_instance = nullptr;
  KxDAServiceLocalProxy::s_referenceCount = 0;
  KxDASLogger::s_tLogger.ResetAll();
  kstr::SetExitHook(nullptr);
  KxDASScheduler::SetRestPort(0);
});

const bool g_dirhostRestPort = (KxDASScheduler::SetRestPort(0), true);

}  // namespace
