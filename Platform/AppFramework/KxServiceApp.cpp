#include "KxServiceApp.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "KxUTF8String.h"
#include "InstanceLock.h"
#include "StopSignals.h"

KxServiceAppBase::KxServiceAppBase(const KxWString& name)
    : KxApplication(name), KxServiceAppStatus(makeString(name)) {}

KxServiceAppBase::~KxServiceAppBase() = default;

int KxServiceAppBase::Init(int argc, char** argv) {
  m_programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  m_mode = CONSOLE;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-i") == 0) {
      m_mode = INSTALL;
    } else if (std::strcmp(arg, "-u") == 0) {
      m_mode = UNINSTALL;
    } else if (std::strcmp(arg, "-g") == 0) {
      m_mode = UPGRADE;
    } else if (std::strcmp(arg, "-c") == 0) {
      m_mode = CONSOLE;
    } else if (std::strcmp(arg, "-s") == 0) {
      m_mode = STATUS;
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      m_mode = HELP;
    } else {
      std::fprintf(stderr, "Unknown option: %s\n", arg);
      PrintUsage();
      return 1;
    }
  }
  return 0;
}

void KxServiceAppBase::PrintUsage() const { PrintUsageTo(stderr); }

void KxServiceAppBase::PrintUsageTo(std::FILE* out) const {
  std::fprintf(out,
               "Usage: %s [-c | -i | -u | -g | -s]\n"
               "  -c  run in the console (default)\n"
               "  -i  install\n"
               "  -u  uninstall\n"
               "  -g  upgrade\n"
               "  -s  report the service's status\n"
               "  -h  print this help\n",
               m_programName.c_str());
}

int KxServiceAppBase::StartConsole() {
  switch (m_mode) {
    case INSTALL:
      return InstallApp() == 0 ? 0 : 1;
    case UNINSTALL:
      return UninstallApp() == 0 ? 0 : 1;
    case UPGRADE:
      return UpgradeApp() == 0 ? 0 : 1;
    case STATUS:
      return RunStatus();
    case HELP:
      PrintUsageTo(stdout);
      return 0;
    case CONSOLE:
      break;
  }
  return RunConsole();
}

KxErrorCode KxServiceAppBase::InstallApp() { return 0; }

std::string KxServiceAppBase::GetVersion() const { return GetVersionString(); }

bool KxServiceAppBase::TakeInstanceLock() {
  const std::string name = InstanceLockName();
  if (name.empty() || m_instanceLock) return true;
  // Named in full: the message tells which directory is taken.
  std::string directory;
  std::string base = name;
  const std::string::size_type slash = name.rfind('/');
  if (slash != std::string::npos) {
    directory = slash == 0 ? "/" : name.substr(0, slash);
    base = name.substr(slash + 1);
  } else {
    char cwd[4096];
    directory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  }
  try {
    m_instanceLock = std::make_unique<kstr::PolicyBroker::Service::InstanceLock>(directory, base);
    return true;
  } catch (const std::exception& e) {
    // The lock names the holder; any other failure names its call.
    const std::string text = e.what();
    const std::string::size_type at = text.find("another instance (pid ");
    const std::string cause = at != std::string::npos ? text.substr(at) : name + ": " + text;
    std::fprintf(stderr, "%s does not start: %s\n", makeString(GetApplicationName()).c_str(), cause.c_str());
    std::fflush(stderr);
    return false;
  }
}

int KxServiceAppBase::RunConsole() {
  // Before anything is read or written: a second run in this working
  // directory must not touch the first's files.
  if (!TakeInstanceLock()) return 1;
  // Then what the run cannot do without and another program may hold,
  // still before anything is written (status files, pid file, the start).
  const std::string unavailable = ReserveBeforeStart();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "%s failed to start - %s\n", makeString(GetApplicationName()).c_str(), unavailable.c_str());
    std::fflush(stderr);
    return 1;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the wait below.
  sigset_t previous;
  BlockStopSignals(&previous);
  SetPorts();
  if (!KxServiceAppStatus::Init() && !GetHeldBy().empty()) {
    // A second instance stops before it reads or changes anything of the
    // first's (its journal, its broker logons, its open transactions).
    std::fprintf(stderr, "%s does not start: %s\n", makeString(GetApplicationName()).c_str(), GetHeldBy().c_str());
    std::fflush(stderr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 1;
  }
  const int result = RunApp();
  if (result != 0) {
    Shutdown();
    KxServiceAppStatus::Release();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::printf("%x\n", static_cast<unsigned>(result));
    std::fflush(stdout);
    return 1;
  }
  WaitForStopSignal();
  Stop();
  Shutdown();
  KxServiceAppStatus::Release();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

int KxServiceAppBase::RunStatus() {
  SetPorts();
  std::string json;
  const std::uint16_t code = GetServiceStatus(json);
  static const char* const kStates[] = {"is running", "is not running", "is not responding",
                                        "status could not be checked"};
  std::fprintf(stderr, "%s %s\n", makeString(GetApplicationName()).c_str(), kStates[code < 4 ? code : 3]);
  std::fputs(json.c_str(), stdout);
  std::fflush(stdout);
  UpdateStatusFile(json);
  return code;
}
