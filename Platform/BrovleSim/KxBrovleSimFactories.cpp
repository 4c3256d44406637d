// Registers a factory for every simulated interface when the library loads;
// each hands out the one simulated service at any location.

#include "KxProxy.h"
#include "KxProxyFactories.h"
#include "KxProxyFactory.h"
#include "KxSimBandwidthService.h"
#include "KxSimBlockMsgConfig.h"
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
#include "KxSimTransIdService.h"
#include "KxSimUserIdentificationConfig.h"

namespace {

template <class I, class Impl>
class SimFactory : public KxProxyFactory {
 public:
  // The registry is given this object's address, so the factory must stay at that address until
  // the destructor deregisters it.
  SimFactory() : m_factories(KxProxyFactories::Instance()) { m_factories->RegisterFactory<I>(this); }
  ~SimFactory() override { m_factories->DeRegisterFactory(this); }
  // The cast to KxProxy<I>* comes before the pointer turns into void*, because DeleteProxy casts
  // back to exactly that type; a void* made from the derived pointer might not convert back
  // correctly.
  void* CreateProxy(Location) override { return static_cast<KxProxy<I>*>(new KxUnownedProxy<I>(&Impl::Instance())); }
  void DeleteProxy(void* proxy) override { delete static_cast<KxProxy<I>*>(proxy); }

 private:
  // Taken at construction and used again in the destructor, so both steps reach the same registry.
  KxSmartPointer<KxProxyFactories> m_factories;
};

SimFactory<KxServerManagerBase, KxSimServerManager> g_serverManager;
SimFactory<KxPolicyServiceBase, KxSimPolicyService> g_policyService;
SimFactory<KxQRMConfigurationBase, KxSimQRMConfiguration> g_qrmConfiguration;
SimFactory<KxQrmServerPortConfigBase, KxSimPortConfig> g_portConfig;
SimFactory<KxFeedbackBase, KxSimFeedback> g_feedback;
SimFactory<KxAlertingServiceBase, KxSimAlerting> g_alerting;
SimFactory<KxDirectoryServiceBase, KxSimDirectoryService> g_directory;
// Served by the same KxSimDirectoryService instance as g_directory, so calls made through either
// interface land in one record and share their scripted codes.
SimFactory<KxDirectoryServiceCacheBase, KxSimDirectoryService> g_directoryCache;
SimFactory<KxUserServiceBase, KxSimUserService> g_userService;
SimFactory<KxArbiterConfigBase, KxSimArbiterConfig> g_arbiter;
SimFactory<KxStateServerConfigBase, KxSimStateServerConfig> g_stateServer;
SimFactory<KxDatabaseConfigurationBase, KxSimDatabaseConfiguration> g_databaseConfiguration;
SimFactory<KxRealTimeUpdateLogBase, KxSimRealTimeUpdateLog> g_rtuLog;
SimFactory<KxPolicyConfigurationBase, KxSimPolicyConfiguration> g_policyConfiguration;
SimFactory<KxUserIdentificationConfigBase, KxSimUserIdentificationConfig> g_userIdentification;
SimFactory<KxBandwidthServiceBase, KxSimBandwidthService> g_bandwidth;
SimFactory<KxBlockMsgConfigBase, KxSimBlockMsgConfig> g_blockMsgConfig;
SimFactory<KxDASConfigurationBase, KxSimDASConfiguration> g_dasConfiguration;
SimFactory<KxTransIdServiceBase, KxSimTransIdService> g_transId;
SimFactory<KxLoggingConfigBase, KxSimLoggingConfig> g_loggingConfig;
SimFactory<KxMUXConfigurationBase, KxSimMUXConfiguration> g_muxConfiguration;
SimFactory<KxUsageMonitorConfigBase, KxSimUsageMonitorConfig> g_usageMonitorConfig;
SimFactory<KxConfigServiceBase, KxSimConfigService> g_configService;

}  // namespace
