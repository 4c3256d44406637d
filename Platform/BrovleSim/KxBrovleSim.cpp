/*
 * Puts the simulation's shared objects back to their reset state with one call. Each is reached
 * through its class's Instance() and reset in turn, beginning with the store.
 */
#include "KxBrovleSim.h"

#include "KxBrovleSimStore.h"
#include "KxSimLocator.h"
#include "KxSimConfigService.h"
#include "KxSimConfigServices.h"
#include "KxSimDASConfiguration.h"
#include "KxSimDatabaseServices.h"
#include "KxSimLogDestinations.h"
#include "KxSimPolicyConfiguration.h"
#include "KxSimPolicyService.h"
#include "KxSimServerManager.h"
#include "KxSimUserService.h"
#include "KxSimStateServerConfig.h"
#include "KxSimBandwidthService.h"
#include "KxSimBlockMsgConfig.h"
#include "KxSimUserIdentificationConfig.h"
#include "KxSimTransIdService.h"

// The list is written out by hand, so a new singleton that keeps state between runs needs its own
// line here. The calls run one after another with no lock around the whole, so call this while no
// other thread uses these objects; otherwise it could see some reset and others not.
void KxBrovleSim::Reset() {
  KxBrovleSimStore::Instance().Reset();
  KxSimServerManager::Instance().Reset();
  KxSimPolicyService::Instance().Reset();
  KxSimQRMConfiguration::Instance().Reset();
  KxSimPortConfig::Instance().Reset();
  KxSimFeedback::Instance().Reset();
  KxSimAlerting::Instance().Reset();
  KxSimDirectoryService::Instance().Reset();
  KxSimUserService::Instance().Reset();
  KxSimArbiterConfig::Instance().Reset();
  KxSimStateServerConfig::Instance().Reset();
  KxSimDatabaseConfiguration::Instance().Reset();
  KxSimRealTimeUpdateLog::Instance().Reset();
  KxSimPolicyConfiguration::Instance().Reset();
  KxSimUserIdentificationConfig::Instance().Reset();
  KxSimBandwidthService::Instance().Reset();
  KxSimBlockMsgConfig::Instance().Reset();
  KxSimDASConfiguration::Instance().Reset();
  KxSimTransIdService::Instance().Reset();
  KxSimLoggingConfig::Instance().Reset();
  KxSimMUXConfiguration::Instance().Reset();
  KxSimUsageMonitorConfig::Instance().Reset();
  KxSimConfigService::Instance().Reset();
  KxSimLocator::Instance().Reset();
}
