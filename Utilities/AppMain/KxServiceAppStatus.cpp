/*
 * Serves both sides of a service's status: the running process announces itself, and a checker
 * finds out how it is doing. Init takes a presence lock on the status directory and a locked pid
 * file, then creates a reporter for the periodic status file; Release undoes this.
 * GetServiceStatus looks for either lock, then tries the ports, then judges the age of the
 * periodic file, and turns the first failure into a code and a JSON text. The two sides share no
 * memory, only files and locks named after the executable, so both must derive the same names and
 * directories.
 */
#include "KxServiceAppStatus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "AddrInfoList.h"
#include "BasicException.h"
#include "BasicSocket.h"
#include "DidFileExist.h"
#include "DynamicLibrary.h"
#include "KxIniParameters.h"
#include "KxServiceInternalStatusReporter.h"
#include "KxThread.h"
#include "LockFile.h"
#include "PresenceLock.h"
#include "StyledJson.h"
#include "SysFunctions.h"
#include "SysTime.h"

using kstr::PolicyBroker::Service::LockFile;
using kstr::PolicyBroker::Service::PresenceLock;

const char* const KxServiceAppStatus::s_pidFilePath = "/var/run/valdermoor";
// Relative to the working directory, so a checker finds the files and the presence lock only when
// it runs from the same directory as the service.
const char* const KxServiceAppStatus::s_statusPath = "./status/";
const char* const KxServiceAppStatus::s_errStatusPostfix = "_errorstatus.json";
const char* const KxServiceAppStatus::s_periodStatusPostfix = "_status.json";
const char* const KxServiceAppStatus::s_dateTimeFormat = "%m/%d/%Y %H:%M:%S";
const char* const KxServiceAppStatus::s_keyName = "Name";
const char* const KxServiceAppStatus::s_keyVersion = "Version";
const char* const KxServiceAppStatus::s_keyStartTime = "Start Time";
const char* const KxServiceAppStatus::s_keyStartTimeRaw = "Start Time Raw";
const char* const KxServiceAppStatus::s_keyLastUpdateTime = "Last Update Time";
const char* const KxServiceAppStatus::s_keyLastUpdateTimeRaw = "Last Update Time Raw";
const char* const KxServiceAppStatus::s_keyUpdatePeriod = "Update Period";
const char* const KxServiceAppStatus::s_keyExitCode = "Exit code";
const char* const KxServiceAppStatus::s_keyError = "Error";

namespace {

// Reads `path` as JSON (comments collected); false when it cannot be opened
// or parsed.
bool ParseJsonFile(const std::string& path, Json::Value& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder reader;
  reader["collectComments"] = true;
  std::string errors;
  return Json::parseFromStream(reader, in, &out, &errors);
}

}  // namespace

// m_appName comes from the executable, not from serviceName, and builds the names of the pid file,
// both status files and the presence lock; serviceName appears in messages only.
KxServiceAppStatus::KxServiceAppStatus(const std::string& serviceName)
    : m_serviceName(serviceName), m_appName(GetImageName()), m_logger("ServiceAppStatus") {}

KxServiceAppStatus::~KxServiceAppStatus() { Release(); }

// Also runs from the destructor, so failures of the pid file wait are caught and printed: an
// exception leaving a destructor would end the process. A second call finds m_init false and the
// pointers empty, and does nothing.
void KxServiceAppStatus::Release() {
  if (m_init) {
    m_init = false;
    // Stopped while the pid file is still locked, so no successor can take that lock before Stop
    // returns.
    m_pInternalReporter->Stop();
    m_pLockFile.reset();
    try {
      WaitPidFileCleanup();
    } catch (const std::exception& e) {
      std::cerr << "Failed to cleanup PID file for " << m_serviceName << ", exception: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Failed to cleanup PID file for " << m_serviceName << ", exception unknown" << std::endl;
    }
  }
  m_pInternalReporter.reset();
  // Outside the m_init test because Init keeps the presence lock even when it returns false. Being
  // dropped last, it lets CheckRunning go on finding this process during the wait above.
  m_presence.reset();
}

std::string KxServiceAppStatus::GetImageName() {
  return kstr::SplitPath(kstr::DynamicLibrary("").GetFileName()).second;
}

// Looks both parts up by symbol name in the running program, which therefore has to export
// _GetVersion and _GetBuild; "8.1" and "204" give "8.1.204".
std::string KxServiceAppStatus::GetVersionString() {
  typedef const char* VersionFunction();
  kstr::DynamicLibrary self("");
  return std::string(self.GetFunction<VersionFunction>("_GetVersion")()) + "." +
         self.GetFunction<VersionFunction>("_GetBuild")();
}

std::string KxServiceAppStatus::GetStatusFileName() const {
  return s_statusPath + m_appName + s_errStatusPostfix;
}

std::string KxServiceAppStatus::GetInternalStatusFileName() const {
  return s_statusPath + m_appName + s_periodStatusPostfix;
}

// An empty KX_PID_DIR counts as unset. The variable or the built-in path is only what the ini
// lookup is given; the directory used is the one that lookup returns.
std::string KxServiceAppStatus::GetPidFilePath() {
  const char* env = std::getenv("KX_PID_DIR");
  return KxIniParameters("kestrion.ini").GetStatusPidFilePath(env != nullptr && *env != '\0' ? env : s_pidFilePath);
}

std::string KxServiceAppStatus::GetLockFileName() const { return GetPidFilePath() + "/" + m_appName + ".pid"; }

// Reports failure by returning false, with m_heldBy filled only when another instance was named.
// It may be called again: the presence lock is kept, while the pid file lock and the reporter are
// replaced. The chmod after mkdir matters because the umask is still the inherited one here: 077
// would turn 0755 into 0700.
bool KxServiceAppStatus::Init() {
  m_heldBy.clear();
  try {
    // Searchable by every user, so that a serving process that is not root
    // can create its status files.
    if (!kstr::DidPathExist(s_statusPath) && ::mkdir(s_statusPath, 0755) == 0) ::chmod(s_statusPath, 0755);
    // First, and kept should the rest fail: the process serves from here
    // either way.
    if (!m_presence) {
      // A failure here is only logged, since a checker using the same pid folder can still find
      // the service through its lock file.
      try {
        m_presence = std::make_unique<PresenceLock>(s_statusPath, m_appName);
      } catch (const std::exception& e) {
        DIAG_LOG(m_logger, kstr::diag::LV_WARN,
                 "A status check started with another pid folder cannot find " << m_serviceName << ": " << e.what());
      }
    }
    // Comes before the reporter: a process refused the pid file leaves by exception and never
    // creates a reporter for the running instance's status file.
    InitPidFile();
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "PID file initialized");
    // Stays at 60 seconds unless the ini lookup sets another value.
    unsigned interval = 60;
    KxIniParameters("kestrion.ini").GetStatusReportFrequency(interval);
    const std::uint32_t seconds = interval;
    if (m_pInternalReporter) {
      m_pInternalReporter->Stop();
      m_pInternalReporter.reset();
    }
    m_pInternalReporter =
        std::make_unique<KxServiceInternalStatusReporter>(m_appName, GetInternalStatusFileName(), seconds);
    m_init = true;
    return true;
  } catch (const kstr::SysException& e) {
    // LockFile's refusal: the file is another process's.
    const std::string text = e.what();
    // Cuts off whatever precedes the holder's description, so m_heldBy starts with, say, "another
    // instance (pid 42)". An EAGAIN with other wording leaves it empty.
    const std::string::size_type at = text.find("another instance (pid ");
    if (e.GetError() == EAGAIN && at != std::string::npos) m_heldBy = text.substr(at);
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Initializing failed in " << m_serviceName << " exception: " << text);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Initializing failed in " << m_serviceName << " exception: " << e.what());
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Initializing failed in " << m_serviceName << " exception unknown");
  }
  return false;
}

void KxServiceAppStatus::InitPidFile() {
  // 022, never 0: files made later without an explicit mode (status files,
  // logs) must not become writable by every local user.
  ::umask(022);
  // Only the last path component is created; a missing parent ends in the SysException below. A
  // directory that already exists keeps its mode.
  const std::string dir = GetPidFilePath();
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
  } else if (errno != EEXIST) {
    throw kstr::SysException("mkdir(" + dir + ")", errno);
  }
  // The old lock must go before the new one is made. A plain assignment would construct the new
  // LockFile first and then destroy the old one, whose destructor deletes the file of the same
  // name.
  m_pLockFile.reset();
  m_pLockFile = std::make_unique<LockFile>(GetLockFileName());
}

// The pid file is tried first. The presence lock also finds a service that was started with
// another pid folder or whose pid file has been deleted.
bool KxServiceAppStatus::CheckRunning() {
  return LockFile::Query(GetLockFileName()) != 0 || PresenceLock::IsHeld(s_statusPath, m_appName);
}

// Polls every 50 ms, with no time limit, until no process is reported as holding the pid file.
void KxServiceAppStatus::WaitPidFileCleanup() {
  while (LockFile::Query(GetLockFileName()) != 0) KxThread::Sleep(50);
}

// Builds the checker's own result, with the status code as the exit code. It carries no update
// period, so it cannot stand in for the periodic file that CheckResponding reads.
void KxServiceAppStatus::UpdateJson(std::string& json, STATUS_t status, const std::string& error) {
  const kstr::SysTime now = kstr::SysTime::Now();
  Json::Value doc(Json::objectValue);
  doc[s_keyName] = m_appName;
  doc[s_keyVersion] = GetVersionString();
  doc[s_keyLastUpdateTime] = now.Format(s_dateTimeFormat, kstr::SysTime::Local);
  doc[s_keyLastUpdateTimeRaw] = static_cast<Json::UInt>(now.Seconds());
  doc[s_keyExitCode] = static_cast<Json::UInt>(status);
  doc[s_keyError] = error;
  json = kstr::json::StyledText(doc);
}

// The parse serves only as validation: the text is written exactly as passed in. It precedes the
// truncating open, so invalid text leaves the previous file's content intact.
void KxServiceAppStatus::UpdateStatusFile(const std::string& json) {
  Json::CharReaderBuilder reader;
  reader["collectComments"] = true;
  std::istringstream in(json);
  Json::Value parsed;
  std::string errors;
  if (!Json::parseFromStream(reader, in, &parsed, &errors)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to parse JSON buffer, won't write to file " << GetStatusFileName());
    return;
  }
  std::ofstream out(GetStatusFileName(), std::ios::binary | std::ios::trunc);
  if (!out) return;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Updating external status check result to " << GetStatusFileName());
  out << json;
}

// The returned code is also the exit code in `json`. The checks run in a fixed order and stop at
// the first failure, so a stopped service is never reported as having closed ports. An exception
// from any check becomes FAILED_TO_CHECK.
std::uint16_t KxServiceAppStatus::GetServiceStatus(std::string& json) {
  try {
    if (!CheckRunning()) {
      UpdateJson(json, NOT_RUNNING, "Service is not running");
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Checking status, " << m_serviceName << " is not running");
      return NOT_RUNNING;
    }
    const Ports_t failed = CheckPorts();
    if (!failed.empty()) {
      std::string text = "Cannot connect to ports: ";
      // Each port is followed by a separator, the last one too: 80 and 443 give "80, 443, ".
      for (std::uint16_t port : failed) text += std::to_string(port) + ", ";
      UpdateJson(json, NOT_RESPONDING, text);
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, text << " on " << m_serviceName);
      return NOT_RESPONDING;
    }
    if (!CheckResponding()) {
      UpdateJson(json, NOT_RESPONDING, "Service is not responding");
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Checking status, " << m_serviceName << " is not responding");
      return NOT_RESPONDING;
    }
    UpdateJson(json, RUNNING, "Service is running");
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Checking status, " << m_serviceName << " is running");
    return RUNNING;
  } catch (const std::exception& e) {
    UpdateJson(json, FAILED_TO_CHECK, "Failed to check status");
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "Failed to check status for " << m_serviceName << ", exception: " << e.what());
  } catch (...) {
    UpdateJson(json, FAILED_TO_CHECK, "Failed to check status");
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to check status for " << m_serviceName << ", exception unknown");
  }
  return FAILED_TO_CHECK;
}

// Adds nothing to m_ports. With that list empty, CheckPorts has no failures to return and the
// verdict rests on the locks and the status file.
void KxServiceAppStatus::SetPorts() {
  // A line of its own: the program's next log record follows on the same output.
  std::cout << "KxServiceAppStatus::SetPorts() not implemented by " << m_serviceName << ", won't check open ports"
            << std::endl;
}

KxServiceAppStatus::Ports_t KxServiceAppStatus::CheckPorts() {
  Ports_t failed;
  for (std::uint16_t port : m_ports) {
    const std::string host = kstr::sys_gethostname();
    kstr::AddrInfoList addresses(host.c_str(), std::string(), AI_PASSIVE, AF_UNSPEC, SOCK_STREAM, 0);
    bool reached = false;
    for (const addrinfo& entry : addresses) {
      if (entry.ai_family != AF_INET) continue;
      // A copy, so the resolved list stays unchanged. The lookup was given no service name, so the
      // port is filled in here, in network byte order.
      sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
      address.sin_port = htons(port);
      char dotted[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
      // Caught per address, so that a refusal moves on to the next address instead of ending the
      // whole check.
      try {
        kstr::BasicSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (::connect(socket.GetFD(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          throw kstr::SysException("connect", errno);
        }
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "Connected to " << dotted << " on port: " << port << ", service: " << m_serviceName);
        reached = true;
        break;
      } catch (const kstr::SysException& e) {
        DIAG_LOG(m_logger, kstr::diag::LV_WARN,
                 "Failed to connect to " << dotted << " on port: " << port << ", maybe bound to another IP, service: "
                                         << m_serviceName << ", error code: " << e.GetError());
      }
    }
    if (!reached) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to connect to port: " << port << ", service: " << m_serviceName);
      failed.push_back(port);
    }
  }
  return failed;
}

bool KxServiceAppStatus::CheckResponding() {
  const std::string name = GetInternalStatusFileName();
  if (!kstr::DidFileExist(name)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Status file " << name << " doesn't exist");
    return false;
  }
  // Held as 64-bit signed values so that the subtractions below cannot wrap as unsigned 32-bit
  // ones would.
  const std::int64_t now = kstr::SysTime::Now().Seconds();
  Json::Value parsed;
  if (!ParseJsonFile(name, parsed)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to parse the status file " << name);
    return false;
  }
  // Const access: a document that is not an object throws, as do members
  // that are not unsigned 32-bit numbers; the caller reports code 3.
  const Json::Value& doc = parsed;
  const std::int64_t period = doc[s_keyUpdatePeriod].asUInt();
  const std::int64_t last = doc[s_keyLastUpdateTimeRaw].asUInt();
  // The distance in either direction, so a clock set back slightly is tolerated. With a period of
  // 60 and a last update at 1000, times 940 to 1060 pass and 1061 fails. An absent member reads as
  // 0 in JsonCpp, so a missing update time looks far too old.
  const std::int64_t elapsed = now > last ? now - last : last - now;
  return period >= elapsed;
}
