#ifndef KXLOGSERVERCONFIG_H
#define KXLOGSERVERCONFIG_H

#include <ctime>
#include <ostream>
#include <string>
#include <unordered_set>

#include "KxCriticalSection.h"
#include "KxLogConfig.h"
#include "KxLogger.h"
#include "KxLoggingConfigBase.h"
#include "KxMUXConfigurationBase.h"
#include "KxMethodCallback.h"
#include "KxServerManagerBase.h"
#include "KxSmartProxy.h"

// The log server's destination and the logging options the log agent
// applies to every request.
//
// Destination: the multiplexer while the server manager reports a running
// "MUXApp" server and a multiplexer address is configured, else the log
// server; after a connection failure the log server for
// MuxServerTimeBetweenRetries seconds. Whether records go to the
// multiplexer (status 0) or not (1) is written to the multiplexer
// configuration when it changes, and again on each later choice until a
// write succeeds.
//
// Options: the not-logged category set (category notifications of the
// super-administrator role, broker type 79) and the three switches (settings
// of the web-filtering root, broker type 78), reloaded on broker changes.
//
// The constructor registers with the logging and multiplexer configuration
// accessors, the server manager and the broker agent's notification
// registry (when one is published) and loads everything once; a service
// that cannot be reached is logged at warning level and the defaults stay
// (127.0.0.1:55805, switches on, empty set). The destructor removes every
// registration.
//
// Threading: every operation is thread-safe. m_lock is recursive (GetServer
// reports the status under it); the broker agent's view lock is taken
// before it, never after.
class KxLogServerConfig : public KxLogConfig {
 public:
  KxLogServerConfig();
  ~KxLogServerConfig() override;
  KxLogServerConfig(const KxLogServerConfig&) = delete;
  KxLogServerConfig& operator=(const KxLogServerConfig&) = delete;

  std::string& GetServer(std::string& host, unsigned short& port) override;
  void ConnectionFailure() override;
  void Inspect(std::ostream& os) const override;

  bool LogCategory(unsigned short category) const;
  bool GetLogUserNames() const;
  bool GetLogIpAddresses() const;
  bool GetLogClientHostnames() const;

  // Callbacks of the outside services, public so tests can drive them.
  void ConnectionCallback(KxRemoteObject::KxConnectionStatus status);
  void LogConfigCallback(KxCallback*);
  void MuxConfigCallback(KxCallback*);
  void MuxUpDownCallback(KxCallback*);
  void LoadSelectiveLoggingConfig();
  void LoadLogIpAddressesConfig();

 private:
  void MuxUpDownAlert(bool muxUp);
  // Runs `step`; a std::exception is logged at warning level with `what`.
  template <class F>
  void Guarded(const char* what, F step);

  std::string m_logServerIPString = "127.0.0.1";
  unsigned short m_logServerPort = 55805;
  std::string m_muxServerIPString = "127.0.0.1";
  unsigned short m_muxServerPort = 55805;
  std::time_t m_connectionFailedAt = 0;
  KxMethodConnectionCallback<KxLogServerConfig> m_connectionCallback;
  KxMethodCallback<KxLogServerConfig> m_logConfigCallback;
  KxMethodCallback<KxLogServerConfig> m_muxConfigCallback;
  KxSmartProxy<KxServerManagerBase> m_configProxy;
  mutable KxCriticalSection m_lock;
  bool m_logUserNames = true;
  bool m_logIpAddresses = true;
  bool m_logClientHostnames = true;
  bool m_bMuxRunning = false;
  std::unordered_set<unsigned short> m_selectiveLoggingCategories;
  KxSmartProxy<KxMUXConfigurationBase> m_muxProxy;
  KxSmartProxy<KxLoggingConfigBase> m_logProxy;
  KxSmartProxy<KxServerManagerBase> m_serverMgrProxy;
  KxMethodCallback<KxLogServerConfig> m_muxMethodProxy;
  bool m_lastMuxUpAlertStatus = false;
  bool m_brokerRegistered = false;
  kstr::diag::KxLogger m_logger;
};

#endif
