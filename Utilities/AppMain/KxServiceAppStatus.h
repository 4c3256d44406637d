#ifndef KXSERVICEAPPSTATUS_H
#define KXSERVICEAPPSTATUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KxLogger.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
class LockFile;
class PresenceLock;
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

class KxServiceInternalStatusReporter;

// The service-status object of a service program. It names the status pid
// file ("<folder>/<program>.pid", the folder "kestrion.ini" [Status]
// PidFilePath of the working directory or KX_PID_DIR, by default
// "/var/run/valdermoor") and the status files under
// "./status/" after the running program's file name. In the serving process
// Init holds the status pid file and starts the internal status reporter; a
// process that only checks the status never calls Init. The serving process
// also marks "./status/" with a PresenceLock of its name, so that a check
// started with another status pid folder (KX_PID_DIR) still finds it.
// Construction touches no file. Every operation runs on the thread that owns
// the object.
class KxServiceAppStatus {
 public:
  enum STATUS_t { RUNNING = 0, NOT_RUNNING = 1, NOT_RESPONDING = 2, FAILED_TO_CHECK = 3 };
  typedef std::vector<std::uint16_t> Ports_t;

  static const char* const s_pidFilePath;
  static const char* const s_statusPath;
  static const char* const s_errStatusPostfix;
  static const char* const s_periodStatusPostfix;
  static const char* const s_dateTimeFormat;
  static const char* const s_keyName;
  static const char* const s_keyVersion;
  static const char* const s_keyStartTime;
  static const char* const s_keyStartTimeRaw;
  static const char* const s_keyLastUpdateTime;
  static const char* const s_keyLastUpdateTimeRaw;
  static const char* const s_keyUpdatePeriod;
  static const char* const s_keyExitCode;
  static const char* const s_keyError;

  explicit KxServiceAppStatus(const std::string& serviceName);
  KxServiceAppStatus(const KxServiceAppStatus&) = delete;
  KxServiceAppStatus& operator=(const KxServiceAppStatus&) = delete;

  // The running program's file name without its directory.
  static std::string GetImageName();
  // The program's "<_GetVersion()>.<_GetBuild()>", looked up in the running
  // program, which exports both. Throws SysException when it does not.
  static std::string GetVersionString();
  // "./status/<name>_errorstatus.json".
  std::string GetStatusFileName() const;
  // "./status/<name>_status.json".
  std::string GetInternalStatusFileName() const;
  // The status pid files' folder: "kestrion.ini" [Status] PidFilePath, else
  // the environment's KX_PID_DIR (tests and side-by-side runs), else
  // s_pidFilePath.
  static std::string GetPidFilePath();
  // "<GetPidFilePath()>/<name>.pid".
  std::string GetLockFileName() const;

  // Creates "./status/" (0755) when missing, marks it with a PresenceLock
  // (held until Release, whatever becomes of the rest), takes the status pid
  // file (umask 022, its folder made 0755) and starts the reporter at
  // the interval of "kestrion.ini" [Status] ReportFrequency. False, with a
  // warning logged, on any failure; a pid file already taken stays held.
  bool Init();
  // After an Init that failed because another process holds the status pid
  // file: "another instance (pid N) holds <file>"; otherwise empty.
  const std::string& GetHeldBy() const { return m_heldBy; }
  // Takes the status pid file; throws on failure.
  void InitPidFile();
  // Undoes Init: stops and joins the reporter, deletes and releases the
  // status pid file and waits until no process holds it, and drops the
  // presence mark. A serving process calls it when its run ends, so a clean
  // exit leaves no pid file even when the object itself is never destroyed.
  // Only the mark, if any, when Init did not succeed.
  void Release();
  // True when some other process holds the status pid file (a stale one is
  // deleted), or marks "./status/" as serving from this directory (its pid
  // file may lie in another folder). Query errors other than a missing file
  // throw.
  bool CheckRunning();
  // Returns once no process holds the status pid file, querying every 50 ms.
  void WaitPidFileCleanup();
  // Replaces `json` with the styled check-result document (six members).
  void UpdateJson(std::string& json, STATUS_t status, const std::string& error);
  // Writes `json` unchanged to the external status file when it parses as
  // JSON; otherwise logs a warning and leaves the file alone. Nothing when
  // the file cannot be opened (no "./status/" for instance).
  void UpdateStatusFile(const std::string& json);

  // The status check: 0 running, 1 not running, 2 not responding (a
  // recorded port closed, or the internal status file missing or stale),
  // 3 failed to check. `json` receives the check-result document.
  virtual std::uint16_t GetServiceStatus(std::string& json);
  // Hook for an application to record its ports; the base records none.
  virtual void SetPorts();
  void SetPorts(const Ports_t& ports) { m_ports = ports; }
  // The recorded ports, in order.
  const Ports_t& GetPorts() const { return m_ports; }
  // The recorded ports that no IPv4 address of this host accepts, in order.
  Ports_t CheckPorts();
  // True when the internal status file was rewritten within its own period.
  bool CheckResponding();

  const std::string& GetServiceName() const { return m_serviceName; }
  const std::string& GetAppName() const { return m_appName; }

 protected:
  // Release().
  ~KxServiceAppStatus();

 private:
  std::unique_ptr<kstr::PolicyBroker::Service::LockFile> m_pLockFile;
  std::unique_ptr<kstr::PolicyBroker::Service::PresenceLock> m_presence;
  std::string m_serviceName;
  std::string m_appName;
  Ports_t m_ports;
  std::string m_heldBy;
  kstr::diag::KxLogger m_logger;
  std::unique_ptr<KxServiceInternalStatusReporter> m_pInternalReporter;
  bool m_init = false;
};

#endif
