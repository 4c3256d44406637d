#ifndef KXSERVICEAPP_H
#define KXSERVICEAPP_H

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "KxApplication.h"
#include "KxErrorCode.h"
#include "KxServiceAppStatus.h"
#include "KxWString.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
class InstanceLock;
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

// The service-application framework: parses the program's command line and
// runs what it asks on the concrete application's operations.
//
//   -i install (InstallApp), -u uninstall (UninstallApp), -g upgrade
//   (UpgradeApp): exit 0 when the operation returns 0, else 1.
//   -c console run (the default): first the instance lock, when the
//   application names one (InstanceLockName): an InstanceLock of that name
//   on the working directory, taken before anything else and held until
//   the process ends, whatever the pid folder; when another process holds
//   it the run names that process on standard error and exits 1 at once.
//   Then ReserveBeforeStart; a cause it returns is printed on standard
//   error as "<name> failed to start - <cause>" and the run exits 1, still
//   having written nothing.
//   Then the status part takes its pid file and reports (SetPorts first);
//   when another process holds that pid file the run names it on standard
//   error and exits 1 at once, running nothing of the application. Then RunApp; a non-zero result runs Shutdown,
//   prints the code in hexadecimal and exits 1. Otherwise the run waits for
//   SIGINT or SIGTERM, then Stop, Shutdown, exit 0. Either way the pid file
//   is deleted after Shutdown.
//   -s status: the status check (SetPorts first); the check's code is the
//   exit status.
//
// Make one object per process (it becomes the application object) before
// other threads start; Init and StartConsole run on the main thread.
class KxServiceAppBase : public KxApplication, public KxServiceAppStatus {
 public:
  enum Mode { CONSOLE, INSTALL, UNINSTALL, UPGRADE, STATUS, HELP };

  // `name` is the application and service name; the status files are named
  // after the program's file.
  explicit KxServiceAppBase(const KxWString& name);
  ~KxServiceAppBase() override;

  // Reads the command line; 1 (after the usage text on standard error) for an
  // option it does not know.
  virtual int Init(int argc, char** argv);
  // Runs the mode Init chose; the result is the process's exit status.
  virtual int StartConsole();

  // The service's work. 0 means it serves until stopped.
  virtual int RunApp() = 0;
  // Asks a running service to end; may be called while RunApp still runs.
  virtual void Stop() {}
  // Releases what RunApp set up; runs after Stop, or after a failed RunApp.
  virtual void Shutdown() {}
  // Registers nothing with the operating system.
  virtual KxErrorCode InstallApp();
  virtual KxErrorCode UninstallApp() { return 0; }
  virtual KxErrorCode UpgradeApp() { return 0; }
  virtual std::string GetVersion() const;

  const KxWString& GetServiceName() const { return GetApplicationName(); }
  virtual KxWString GetServiceDisplayName() const { return GetApplicationName(); }
  virtual KxWString GetServiceDescription() const { return GetApplicationName(); }
  // The usage text on standard error (after an unknown option); -h and
  // --help print it on standard output and exit 0.
  virtual void PrintUsage() const;

  Mode GetMode() const { return m_mode; }

  // The file of the working directory whose lock keeps a second console
  // run out of it ("" for none, the default): the pid file alone misses a
  // second run whose pid folder differs.
  virtual std::string InstanceLockName() const { return std::string(); }
  // Takes what the run cannot do without and another program may hold (a
  // listening port, say), right after the instance lock and before the run
  // writes anything: "" when taken (the default takes nothing), else the
  // cause. What it takes is the application's to hand on or release.
  virtual std::string ReserveBeforeStart() { return std::string(); }

  // Whether a supervising main process started this one and waits for its
  // signal. A console run is never an extended start; the test seam
  // SetExtendedStart reports one with the given main process.
  bool IsServiceStartExtended() const { return m_mainProcessId > 0; }
  pid_t GetMainProcessID() const { return m_mainProcessId; }
  void SetExtendedStart(pid_t mainProcessId) { m_mainProcessId = mainProcessId; }

 private:
  int RunConsole();
  int RunStatus();
  // Takes the instance lock; false, the holder named on standard error,
  // when another process has it (or the cause when it cannot be taken).
  bool TakeInstanceLock();
  void PrintUsageTo(std::FILE* out) const;

  Mode m_mode = CONSOLE;
  std::string m_programName;
  pid_t m_mainProcessId = 0;
  // Held for the process's life: the application object is never destroyed.
  std::unique_ptr<kstr::PolicyBroker::Service::InstanceLock> m_instanceLock;
};

// The framework base a concrete application derives from. `flag` is kept for
// applications that ask for it and has no effect on the command line.
class KxServiceApp : public KxServiceAppBase {
 public:
  KxServiceApp(const KxWString& name, bool flag) : KxServiceAppBase(name), m_flag(flag) {}
  bool GetFlag() const { return m_flag; }

 private:
  bool m_flag;
};

#endif
