#ifndef KXSIMSTATESERVERCONFIG_H
#define KXSIMSTATESERVERCONFIG_H

#include "KxStateServerConfigBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// "stateServer": {"server", "port", "resolveSourceHostname",
// "useStateServer"}; a missing section answers KX_SIM_NOT_FOUND. Tests fire
// "/QRMServer/Global/StateServer/" with FireCallback after a change.
class KxSimStateServerConfig : public KxSimService<KxStateServerConfigBase> {
 public:
  static KxSimStateServerConfig& Instance();
  int GetStateServerConfig(StateServerConfig_wt& config) override;
};

#endif
