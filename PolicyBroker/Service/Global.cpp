#include "Global.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "BasicException.h"
#include "Daemon.h"
#include "DynamicLibrary.h"
#include "KxDiagManager.h"
#include "LoggerFactory.h"
#include "MessageCatalogLoader.h"
#include "Signal.h"
#include "SysFunctions.h"
#include "TcpPortHolders.h"
#include "Version.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

owning_ptr<Application> g_pApp;

namespace {

typedef Logger::LoggerFactory<Global> Log;
const diag::KxLogger& s_logger = Log::GetLogger();

const char kPortInUse[] =
    "Kestrion Arbiter Service cannot start because its port is in use; perhaps it is already running.\n";

int RunAsConsole() {
  ConsoleCallback callback;
  try {
    g_pApp->Run(callback);
    return 0;
  } catch (const SysException& e) {
    if (e.GetError() != 98) {
      DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
      std::fputs("Server terminated abnormally. See logs for details\n", stderr);
      return 1;
    }
    const PortInUse refusal = DescribePortInUse(g_pApp->GetCfgFile().GetListenPort());
    DIAG_LOG(s_logger, diag::LV_ERROR, refusal.record);
    std::fputs(refusal.lines.c_str(), stderr);
    return 1;
  } catch (const std::exception& e) {
    DIAG_LOG(s_logger, diag::LV_ERROR, DescribeException(e));
    std::fputs("Server terminated abnormally. See logs for details\n", stderr);
    return 1;
  }
}

// The daemon's line on standard output and the check's line on standard
// error tell the same: a broker the check finds runs, daemon or not, and a
// daemon the check does not find yet (between its start and its status pid
// file) does not respond yet.
int RunStatusCheck() {
  std::string json;
  std::uint16_t code = g_pApp->GetServiceStatus(json);
  bool daemon = false;
  try {
    daemon = QueryDaemon() != 0;
  } catch (const std::exception&) {
    // GetStatusDaemon reports it.
  }
  if (daemon && code == KxServiceAppStatus::NOT_RUNNING) {
    code = KxServiceAppStatus::NOT_RESPONDING;
    g_pApp->UpdateJson(json, KxServiceAppStatus::NOT_RESPONDING, "Service is not responding");
  }
  GetStatusDaemon(code == KxServiceAppStatus::RUNNING || code == KxServiceAppStatus::NOT_RESPONDING);
  static const char* const kLines[] = {"Policy Broker is running", "Policy Broker is not running",
                                       "Policy Broker is not responding", "Failed to check Policy Broker status"};
  std::fprintf(stderr, "%s\n", kLines[code < 4 ? code : 3]);
  std::fflush(stderr);
  g_pApp->UpdateStatusFile(json);
  return code;
}

int Dispatch() {
  const CmdLine::Flags::Type flag = g_pApp->GetCmdLine().GetFlag();
  switch (flag) {
    case CmdLine::Flags::Help:
      g_pApp->GetCmdLine().PrintUsage(stdout);
      return 0;
    case CmdLine::Flags::Version:
      std::printf("%s.%s\n", _GetVersion(), _GetBuild());
      return 0;
    case CmdLine::Flags::Status:
      return RunStatusCheck();
    default:
      break;
  }
  diag::KxDiagManager::Initialize("KestrionArbiter", ".", false);
  std::fputs("Starting New Diagnostics...\n", stdout);
  std::fflush(stdout);
  switch (flag) {
    case CmdLine::Flags::Console:
      return RunAsConsole();
    case CmdLine::Flags::Scm:
      return RunAsDaemon();
    case CmdLine::Flags::Install:
      return InstallDaemon();
    case CmdLine::Flags::Uninstall:
      return UninstallDaemon();
    case CmdLine::Flags::Run:
      return StartDaemon();
    case CmdLine::Flags::Stop:
      return StopDaemon();
    case CmdLine::Flags::Upgrade:
      return 0;
    case CmdLine::Flags::UpdateDescription:
      std::fputs("This functionality is not yet implemented\n", stderr);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

PortInUse DescribePortInUse(std::uint16_t port) {
  // A connection's TIME_WAIT leftover on the port keeps the bind out for
  // about a minute, SO_REUSEADDR or not, unless that connection asked for
  // it too: the refusal says what holds the port, not only that something
  // may run.
  // The bind that fails the start is the IPv4 wildcard's (an IPv6 one that
  // fails is only warned of): what keeps it out is any IPv4 socket on the
  // port, or an IPv6 one that takes IPv4 addresses too.
  const std::vector<TcpPortHolders::Holder> holders = TcpPortHolders::Find("0.0.0.0", port);
  const std::string held = TcpPortHolders::Describe(holders);
  PortInUse refusal;
  // The record without the line end (the log would show it as "\n").
  refusal.record = std::string(kPortInUse, sizeof kPortInUse - 2) + " (port " + std::to_string(port) +
                   ": address already in use; held by " + held + ")";
  refusal.lines = std::string(kPortInUse) + "Port " + std::to_string(port) + " is held by " + held + ".\n";
  if (TcpPortHolders::OutgoingConnection(holders)) {
    refusal.lines += "An outgoing connection was given it as its local port: reserve the port "
                     "(sysctl net.ipv4.ip_local_reserved_ports) so that none is.\n";
  }
  return refusal;
}

void Init() {
  TrackMemoryLeaks(true);
  InitSignalHandler();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) throw SysException("sigaction", errno);
  const std::string self = DynamicLibrary("").GetFileName();
  const std::size_t slash = self.find_last_of("\\/");
  if (slash != std::string::npos) {
    const std::string dir = CanonicalizePath(self.substr(0, slash == 0 ? 1 : slash));
    if (chdir(dir.c_str()) != 0) throw SysException("sys_chdir(" + dir + ")", errno);
  }
}

const framework::MessageCatalog* LoadMessageCatalog() {
  return framework::MessageCatalogLoader::Load("xml:i18n/ServiceMsgCat.xml?global");
}

std::string GetMessage(const framework::MessageCatalog* catalog, const char* section, const char* id) {
  const std::string* text = catalog->Lookup(section, id);
  return text ? *text : std::string();
}

void ConsoleCallback::OnStarted() {
  std::fputs("Listening\n", stdout);
  std::fflush(stdout);
}

void ConsoleCallback::OnStopping() {
  std::fputs("Stopping\n", stdout);
  std::fflush(stdout);
}

int ArbiterMain(int argc, char** argv) {
  try {
    Init();
    g_pApp.reset(new Application(argc, argv));
    return Dispatch();
  } catch (const std::exception& e) {
    const std::string text = DescribeException(e);
    std::fprintf(stderr, "%s\n", text.c_str());
    DIAG_LOG(s_logger, diag::LV_ERROR, text);
    return 1;
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
