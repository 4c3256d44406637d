#ifndef KXUSAGEMONITORCONFIGBASE_H
#define KXUSAGEMONITORCONFIGBASE_H

#include <cstdint>

#include "KxService.h"

// Where the usage monitor accepts log records.
struct UsageMonitorConfig_wt {
  KxWString ip;
  uint16_t port = 0;
};

// The configuration service's usage-monitor accessor (service
// "KxUsageMonitorConfig"); changes are announced under
// "/UsageMonitor/Configuration/".
class KxUsageMonitorConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxUsageMonitorConfig"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code with `config` untouched.
  virtual int GetUsageMonitorConfig(UsageMonitorConfig_wt& config) = 0;
};

#endif
