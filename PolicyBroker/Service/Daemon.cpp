#include "Daemon.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "BasicException.h"
#include "Global.h"
#include "KxDiagManager.h"
#include "KxThread.h"
#include "LockFile.h"
#include "LoggerFactory.h"
#include "Signal.h"

extern char** environ;

namespace kstr {
namespace PolicyBroker {
namespace Service {

const char* const g_MyRunDirName = "/var/run/kestrion";
const char* const g_MyBaseName = "Arbiter";

namespace {

typedef Logger::LoggerFactory<Global> DaemonLog;

// The umask every daemon-control mode works under: never 0, so that files
// made without an explicit mode (status files, logs) stay writable by their
// owner only.
const mode_t kDaemonUmask = 022;

int ReportFailure(const std::exception& e) {
  std::cerr << DescribeException(e) << std::endl;
  return 1;
}

// Close-on-exec on every descriptor from 3 up; one call where the kernel
// offers it, otherwise descriptor by descriptor.
void SetCloseOnExecAbove2() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int limit = ::getdtablesize();
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) throw SysException("fcntl(F_SETFD,FD_CLOEXEC)", errno);
  }
}

int VisitFileForDelete(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// Opens "/dev/null" for reading as descriptor 0 and for writing as 1 and 2.
void RedirectStandardDescriptors() {
  const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    const int fd = ::open("/dev/null", flags[target]);
    if (fd < 0) throw SysException("open(/dev/null)", errno);
    if (fd != target) {
      if (::dup2(fd, target) < 0) {
        const int error = errno;
        ::close(fd);
        throw SysException("dup2", error);
      }
      ::close(fd);
    }
  }
}

// The daemon process's part of RunAsDaemon: everything it builds is gone
// (the pid file deleted, its lock released) before an exception leaves.
int DaemonBody(int savedError, bool& diagnosticsStarted) {
  InitSignalHandler();
  ::umask(kDaemonUmask);
  RedirectStandardDescriptors();
  LockFile lock(GetDaemonPidFileName());
  diag::KxDiagManager::Initialize("KestrionArbiter", ".", false);
  diagnosticsStarted = true;
  DaemonCallback callback;
  g_pApp->Run(callback);
  ::close(savedError);
  return 0;
}

}  // namespace

std::string GetRunDirName() {
  if (g_pApp && !g_pApp->GetCfgFile().GetRunDirectory().empty()) return g_pApp->GetCfgFile().GetRunDirectory();
  const char* env = std::getenv("KX_PID_DIR");
  return env != nullptr && *env != '\0' ? std::string(env) + "/kestrion" : std::string(g_MyRunDirName);
}

std::string GetDaemonPidFileName() { return GetRunDirName() + g_MyBaseName + ".pid"; }

int InstallDaemon() {
  try {
    ::umask(kDaemonUmask);
    const std::string dir = GetRunDirName();
    if (::mkdir(dir.c_str(), 0755) == 0) {
      if (::chmod(dir.c_str(), 0755) != 0) throw SysException("chmod(" + dir + ")", errno);
    } else if (errno != EEXIST) {
      throw SysException("mkdir(" + dir + ")", errno);
    }
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int UninstallDaemon() {
  try {
    const int stopped = StopDaemon();
    if (stopped != 0) return stopped;
    const std::string dir = GetRunDirName();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return 0;
    if (::nftw(dir.c_str(), VisitFileForDelete, 3, FTW_PHYS | FTW_DEPTH) == -1) {
      throw SysException("nftw(" + dir + ")", errno);
    }
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int StartDaemon() {
  try {
    SetCloseOnExecAbove2();
    diag::KxDiagManager::Terminate();
    const pid_t pid = ::fork();
    if (pid < 0) throw SysException("fork", errno);
    if (pid > 0) return 0;
    // The daemon's own "Starting New Diagnostics..." must not land, late, in
    // whatever the start command's output went to (a file truncated for the
    // next command's output gets NULs and that line). Standard error stays:
    // a port in use still reaches the start terminal.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, 1) < 0) throw SysException("open(/dev/null)", errno);
    if (devNull != 1) ::close(devNull);
    char program[] = "Arbiter";
    char option[] = "--scm";
    char* const argv[] = {program, option, nullptr};
    ::execve(g_MyBaseName, argv, environ);
    throw SysException("execve", errno);
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int StopDaemon() {
  try {
    const pid_t pid = LockFile::Query(GetDaemonPidFileName());
    if (pid == 0) return 0;
    if (::kill(pid, SIGINT) != 0) throw SysException("kill", errno);
    while (LockFile::Query(GetDaemonPidFileName()) != 0) KxThread::Sleep(50);
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

pid_t QueryDaemon() { return LockFile::Query(GetDaemonPidFileName()); }

int GetStatusDaemon(bool servingHere) {
  try {
    std::fputs(servingHere || QueryDaemon() != 0 ? "running\n" : "stopped\n", stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return ReportFailure(e);
  }
}

int RunAsDaemon() {
  const diag::KxLogger& logger = DaemonLog::GetLogger();
  const int savedError = ::dup(2);
  bool diagnosticsStarted = true;
  try {
    if (::setsid() < 0) throw SysException("setsid", errno);
    diag::KxDiagManager::Terminate();
    diagnosticsStarted = false;
    const pid_t pid = ::fork();
    if (pid < 0) throw SysException("fork", errno);
    if (pid > 0) {
      ::close(savedError);
      return 0;
    }
    return DaemonBody(savedError, diagnosticsStarted);
  } catch (const std::exception& e) {
    // A failure before the daemon's own diagnostics (the pid file already
    // locked, for one) still reaches the configured log, not /dev/null.
    if (!diagnosticsStarted) diag::KxDiagManager::Initialize("KestrionArbiter", ".", false);
    const SysException* sys = dynamic_cast<const SysException*>(&e);
    if (sys != nullptr && sys->GetError() == 98) {
      const PortInUse refusal = DescribePortInUse(g_pApp->GetCfgFile().GetListenPort());
      DIAG_LOG(logger, diag::LV_ERROR, refusal.record);
      ::dup2(savedError, 2);
      ::close(savedError);
      std::fputs(refusal.lines.c_str(), stderr);
      std::fflush(stderr);
      return 1;
    }
    DIAG_LOG(logger, diag::LV_ERROR, DescribeException(e));
    ::close(savedError);
    return 1;
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

void DaemonCallback::OnStarted() {
  DIAG_LOG(kstr::PolicyBroker::Service::DaemonLog::GetLogger(), kstr::diag::LV_INFO, "Listening");
}

void DaemonCallback::OnStopping() {
  DIAG_LOG(kstr::PolicyBroker::Service::DaemonLog::GetLogger(), kstr::diag::LV_INFO, "Stopping");
}
