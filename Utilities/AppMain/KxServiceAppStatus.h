#ifndef KXSERVICEAPPSTATUS_H
#define KXSERVICEAPPSTATUS_H

#include <string>

#include "KxLogger.h"

// The service-status object of a service program: names the status pid file
// and the status files after the running program's file name. Construction
// touches no file. Used on the thread that owns it.
class KxServiceAppStatus {
 public:
  static const char* const s_pidFilePath;
  static const char* const s_statusPath;
  static const char* const s_errStatusPostfix;
  static const char* const s_periodStatusPostfix;

  explicit KxServiceAppStatus(const std::string& serviceName);
  KxServiceAppStatus(const KxServiceAppStatus&) = delete;
  KxServiceAppStatus& operator=(const KxServiceAppStatus&) = delete;

  // The running program's file name without its directory.
  static std::string GetImageName();
  // "./status/<name>_errorstatus.json".
  std::string GetStatusFileName() const;
  // "./status/<name>_status.json".
  std::string GetInternalStatusFileName() const;
  // "/var/run/valdermoor/<name>.pid".
  std::string GetLockFileName() const;
  // Takes the status pid file and starts the status files. Not available in
  // this build yet: always false, and the broker serves without them.
  bool Init() { return false; }

  const std::string& GetServiceName() const { return m_serviceName; }
  const std::string& GetAppName() const { return m_appName; }

 protected:
  ~KxServiceAppStatus() = default;

 private:
  std::string m_serviceName;
  std::string m_appName;
  kstr::diag::KxLogger m_logger;
};

#endif
