#ifndef KSTR_POLICYBROKER_SERVICE_DAEMON_H
#define KSTR_POLICYBROKER_SERVICE_DAEMON_H

#include <sys/types.h>

#include <string>

#include "Application.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The default run directory made by install and removed by uninstall
// ("Arbiter.cfg" [general] run_directory names another).
extern const char* const g_MyRunDirName;
// The program's file name: the pid file's base and what the start command runs.
extern const char* const g_MyBaseName;

// The run directory: "Arbiter.cfg" [general] run_directory, else
// "$KX_PID_DIR/kestrion" when the environment names one, else g_MyRunDirName.
std::string GetRunDirName();
// "<run directory>" "Arbiter" ".pid" (by default "/var/run/kestrionArbiter.pid"):
// the daemon's pid lock file, which lies beside the run directory.
std::string GetDaemonPidFileName();

// The daemon-control modes. Each returns the process's exit code: 0 for
// success; 1 after writing the failure's description to standard error
// (RunAsDaemon logs instead). Run on the main thread.
int InstallDaemon();
int UninstallDaemon();
// Starts "./Arbiter --scm" and returns at once.
int StartDaemon();
// Sends SIGINT to the daemon and returns once no process holds its pid file.
int StopDaemon();
// The pid of the daemon holding its pid file, 0 when none does (a stale
// file is deleted). Throws on query errors.
pid_t QueryDaemon();
// Writes "running\n" to standard output when the daemon holds its pid file
// or `servingHere` (the status check found a broker serving from this
// directory: a console one, or a daemon started with another pid folder,
// runs without this file), else "stopped\n".
int GetStatusDaemon(bool servingHere);
// The daemon body: detaches, holds the pid file and runs the application
// until a stop signal.
int RunAsDaemon();

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

// The daemon's application callback: logs "Listening" and "Stopping".
class DaemonCallback : public kstr::PolicyBroker::Service::Application::Callback {
 public:
  void OnStarted() override;
  void OnStopping() override;
};

#endif
