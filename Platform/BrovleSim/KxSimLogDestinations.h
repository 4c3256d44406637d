#ifndef KXSIMLOGDESTINATIONS_H
#define KXSIMLOGDESTINATIONS_H

#include <cstdint>
#include <vector>

#include "KxLoggingConfigBase.h"
#include "KxMUXConfigurationBase.h"
#include "KxUsageMonitorConfigBase.h"
// After the service interfaces: the simulator template needs them.
#include "KxSimService.h"

// The configuration of the log destinations, from the store:
//   "logging":      { "server", "port", "httpPort", "resolveSourceHostname",
//                     "enhancedLogging": bool }
//   "mux":          { "ipAddress", "port" }
//   "usageMonitor": { "ip", "port" }
// A missing section answers KX_SIM_NOT_FOUND. Tests fire the change keys
// ("/QRMServer/Global/Logging/", "/MUX", "/UsageMonitor/Configuration/")
// with FireCallback after a change.
class KxSimLoggingConfig : public KxSimService<KxLoggingConfigBase> {
 public:
  static KxSimLoggingConfig& Instance();
  int GetLoggingConfig(LoggingConfig_wt& config) override;
};

// Also keeps the status records written ("SetFsToMuxStatusConfig" answers
// the scripted code and keeps nothing when that code is not 0).
class KxSimMUXConfiguration : public KxSimService<KxMUXConfigurationBase> {
 public:
  static KxSimMUXConfiguration& Instance();
  int GetLSPProviderConfig(LSPProviderConfig_wt& config) override;
  int SetFsToMuxStatusConfig(const FsToMuxStatusConfig_wt& status) override;
  std::vector<uint16_t> StatusWrites();
  void Reset() override;

 private:
  std::vector<uint16_t> m_statusWrites;  // guarded by m_simMutex
};

class KxSimUsageMonitorConfig : public KxSimService<KxUsageMonitorConfigBase> {
 public:
  static KxSimUsageMonitorConfig& Instance();
  int GetUsageMonitorConfig(UsageMonitorConfig_wt& config) override;
};

#endif
