#ifndef KXUSAGEMONCONFIG_H
#define KXUSAGEMONCONFIG_H

#include <ostream>
#include <string>

#include "KxCriticalSection.h"
#include "KxLogConfig.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxSmartProxy.h"
#include "KxUsageMonitorConfigBase.h"

// The usage monitor's destination, as the usage-monitor configuration
// accessor holds it (127.0.0.1:55809 until a read succeeds). Re-read on a
// change under "/UsageMonitor/Configuration/" and on a reconnection. No
// fallback: connection failures change nothing and Inspect prints nothing.
//
// The constructor registers both callbacks and reads once; an accessor that
// cannot be reached is logged at warning level and the default stays.
// Thread-safe: host and port are read and written as a pair under m_lock.
class KxUsageMonConfig : public KxLogConfig {
 public:
  KxUsageMonConfig();
  ~KxUsageMonConfig() override;
  KxUsageMonConfig(const KxUsageMonConfig&) = delete;
  KxUsageMonConfig& operator=(const KxUsageMonConfig&) = delete;

  std::string& GetServer(std::string& host, unsigned short& port) override;
  void ConnectionFailure() override {}
  void Inspect(std::ostream&) const override {}

  void ConfigCallback(KxCallback*);
  void ConnectionCallback(KxRemoteObject::KxConnectionStatus status);

 private:
  KxSmartProxy<KxUsageMonitorConfigBase> m_proxy;
  UsageMonitorConfig_wt m_config;
  KxMethodConnectionCallback<KxUsageMonConfig> m_connectionCallback;
  KxMethodCallback<KxUsageMonConfig> m_configCallback;
  mutable KxCriticalSection m_lock;
  std::string m_server = "127.0.0.1";
  unsigned short m_port = 55809;
  kstr::diag::KxLogger m_logger;
};

#endif
