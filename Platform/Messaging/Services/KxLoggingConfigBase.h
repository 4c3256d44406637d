#ifndef KXLOGGINGCONFIGBASE_H
#define KXLOGGINGCONFIGBASE_H

#include <cstdint>

#include "KxService.h"

// Where the log server listens, as configured.
struct LoggingConfig_wt {
  KxWString server;  // host name or numeric address
  uint16_t port = 0;
  uint16_t httpPort = 0;
  bool resolveSourceHostname = false;
};

// The configuration service's logging accessor (service "KxLoggingConfig");
// changes are announced under "/QRMServer/Global/Logging/".
class KxLoggingConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxLoggingConfig"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code with `config` untouched.
  virtual int GetLoggingConfig(LoggingConfig_wt& config) = 0;
};

#endif
