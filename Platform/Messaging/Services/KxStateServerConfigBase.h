#ifndef KXSTATESERVERCONFIGBASE_H
#define KXSTATESERVERCONFIGBASE_H

#include <cstdint>

#include "KxService.h"

// The state server shared by filtering services, as configured.
struct StateServerConfig_wt {
  KxWString server;  // host
  uint16_t port = 0;
  bool resolveSourceHostname = false;
  bool useStateServer = false;
};

// The configuration service's state-server accessor (service
// "KxStateServerConfig"); changes are announced under
// "/QRMServer/Global/StateServer/".
class KxStateServerConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxStateServerConfig"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code with `config` untouched.
  virtual int GetStateServerConfig(StateServerConfig_wt& config) = 0;
};

#endif
