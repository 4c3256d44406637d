/*
 * Sets up the process's logging from diag.ini and the environment, hands out named managers and
 * keeps the list of inspectable objects. All managers share one Registry, so an object is found
 * whichever manager is in use, and its mutex guards the list, the service map and the process
 * manager's name. Inspect calls objects with that mutex held, so a withdrawal on another thread
 * waits for a running report. An object's destructor withdraws whatever entries it still has.
 */
#include "KxDiagManager.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "KxIniFile.h"
#include "DiagIds.h"
#include "KxLogger.h"
#include "LogConfig.h"
#include "Mutex.h"

namespace kstr {
namespace diag {
namespace {

const KxLevel kDefaultRootLevel = LV_WARN;

// Accepts a decimal number from 0 to INT_MAX and writes level only on success, so a caller's
// default survives bad text. "3" passes; "", "3x" and "-1" do not.
bool ParseLevel(const std::string& text, KxLevel& level) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text: a NUL byte inside it ends the C string, not the value.
  if (errno == ERANGE || end != text.c_str() + text.size() || v < 0 || v > INT_MAX) return false;
  level = static_cast<KxLevel>(v);
  return true;
}

// An absolute name wins over dir: "/etc" with "diag.ini" gives "/etc/diag.ini", with "/var/a.log"
// just "/var/a.log".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Ini values that do not parse go to the log as warnings once diagnostics run.
void LogIniWarning(const std::string& line) {
  static const KxLogger log("IniFile");
  DIAG_LOG(log, LV_WARN, line);
}

}  // namespace

// Entries are a list of pairs because one name may stand for several objects and one object may
// have several names. The pointers are borrowed, not owned. Managers, once made, are never
// removed, so pointers to them stay valid.
struct KxDiagManager::Registry {
  kstr::Mutex mutex;  // recursive: HandleInspection may (un)register
  std::vector<std::pair<std::string, KxInspectable*>> entries;
  std::unique_ptr<KxDiagManager> process;
  std::map<std::string, std::unique_ptr<KxDiagManager>> services;
};

KxDiagManager::Registry& KxDiagManager::GetRegistry() {
  // Never destroyed: objects may unregister during static destruction.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->process.reset(new KxDiagManager(std::string()));
    return r;
  }();
  return *registry;
}

KxDiagManager::KxDiagManager(const std::string& name) : m_name(name) {}

// False means that some setting was bad, not that setup stopped: each problem is logged and the
// remaining settings are still applied.
bool KxDiagManager::Initialize(const std::string& processName, const std::string& dir, bool listen) {
  KxLogger log("Diagnostics");
  Registry& r = GetRegistry();
  {
    kstr::Lock<kstr::Mutex> g(r.mutex);
    r.process->m_name = processName;
  }
  LogConfig& config = LogConfig::Instance();
  bool ok = true;
  // Installed before the file is read, so that warnings from these reads reach the log too.
  KxIniFile::SetWarningHandler(&LogIniWarning);

  const std::string iniPath = JoinPath(dir, "diag.ini");
  KxIniFile ini;
  if (ini.Open(iniPath, false)) {
    KxIniFile::NameValueMap_t levels;
    KxIniFile::GetIniFileSectionEntries(iniPath, "Levels", levels);
    for (const auto& kv : levels) {
      KxLevel level = 0;
      if (ParseLevel(kv.second, level)) {
        config.SetLevel(kv.first, level);
      } else {
        ok = false;
        DIAG_LOG(log, LV_WARN, iniPath << ": [Levels] " << kv.first << ": not a level number: \"" << kv.second << "\"");
      }
    }
    std::string file;
    if (KxIniFile::GetIniFileStringValue(iniPath, "Output", "File", file) && !file.empty()) {
      const std::string path = JoinPath(dir, file);
      if (!config.SetOutputFile(path)) {
        ok = false;
        DIAG_LOG(log, LV_ERROR, "cannot open log file " << path << "; logging to standard error");
      }
    }
    std::string port;
    if (KxIniFile::GetIniFileStringValue(iniPath, "Output", "Port", port) && !port.empty() && port != "0") {
      DIAG_LOG(log, LV_WARN, iniPath << ": [Output] Port ignored: no diagnostics listener in this build");
    }
    ini.Close();
  } else if (errno != ENOENT) {
    // Reached when opening failed for a reason other than a missing file. Having no diag.ini is
    // normal and leaves ok true.
    ok = false;
    DIAG_LOG(log, LV_ERROR, "cannot read " << iniPath);
  }
  if (listen) DIAG_LOG(log, LV_INFO, "no diagnostics listener in this build; port 0");

  // The root level comes from KX_LOG_LEVEL, or is LV_WARN when that is unset, empty or not a
  // level. It is applied after the file's levels, so it replaces one set there for the root
  // logger.
  KxLevel root = kDefaultRootLevel;
  const char* env = std::getenv("KX_LOG_LEVEL");
  if (env && *env && !ParseLevel(env, root)) {
    root = kDefaultRootLevel;
    ok = false;
    DIAG_LOG(log, LV_WARN, "KX_LOG_LEVEL is not a level number: \"" << env << "\"");
  }
  config.SetLevel(ROOT_ID, root);
  return ok;
}

// Clears the started flags but keeps managers and registered objects, so pointers held elsewhere
// remain usable.
void KxDiagManager::Terminate() {
  Registry& r = GetRegistry();
  {
    kstr::Lock<kstr::Mutex> g(r.mutex);
    r.process->Stop();
    for (auto& kv : r.services) kv.second->Stop();
  }
  LogConfig::Instance().SetOutputFile(std::string());
}

// Needs no lock: the pointer is set while the registry is being built and does not change
// afterwards.
KxDiagManager* KxDiagManager::GetInstance() { return GetRegistry().process.get(); }

KxDiagManager* KxDiagManager::GetInstance(const std::string& serviceName) {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  // The first request for a name inserts an empty slot, filled on the next line; later requests
  // return the same manager.
  std::unique_ptr<KxDiagManager>& slot = r.services[serviceName];
  if (!slot) slot.reset(new KxDiagManager(serviceName));
  return slot.get();
}

bool KxDiagManager::Start() {
  m_started.store(true);
  return true;
}

void KxDiagManager::Stop() { m_started.store(false); }

std::string KxDiagManager::GetName() const {
  // Initialize can rename the process manager at run time, so the name is copied under the lock.
  kstr::Lock<kstr::Mutex> g(GetRegistry().mutex);
  return m_name;
}

void KxDiagManager::AddInspectable(const std::string& name, KxInspectable* inspectable) {
  if (!inspectable) return;
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  for (const auto& e : r.entries) {
    // A repeated pair is dropped, so one removal of the pair is enough and Inspect does not report
    // the object twice under that name.
    if (e.first == name && e.second == inspectable) return;
  }
  r.entries.emplace_back(name, inspectable);
}

void KxDiagManager::RemoveInspectable(const std::string& name) {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  std::size_t holders = 0, at = 0;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i].first == name) {
      ++holders;
      at = i;
    }
  }
  // Removes only when the name has exactly one holder. With two objects under one name it cannot
  // tell which is meant and leaves both; the overloads taking a pointer decide that case.
  if (holders == 1) r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(at));
}

void KxDiagManager::RemoveInspectable(const std::string& name, KxInspectable* inspectable) {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->first == name && it->second == inspectable) {
      r.entries.erase(it);
      // Stopping here is enough, as AddInspectable keeps each pair unique.
      return;
    }
  }
}

void KxDiagManager::RemoveInspectable(KxInspectable* inspectable) {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    // erase returns the entry after the removed one, so the loop advances only when it keeps an
    // entry.
    it = it->second == inspectable ? r.entries.erase(it) : it + 1;
  }
}

bool KxDiagManager::Inspect(const std::string& name, KxInspector& inspector) {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  // Works on a copy, since HandleInspection may add or remove entries and so invalidate an
  // iterator over the list. An object added during the report is not called in this round.
  std::vector<KxInspectable*> targets;
  for (const auto& e : r.entries) {
    if (e.first == name) targets.push_back(e.second);
  }
  for (KxInspectable* target : targets) {
    // An earlier one may have withdrawn a later one while reporting.
    bool still = false;
    for (const auto& e : r.entries) still = still || (e.first == name && e.second == target);
    // Still under the mutex, which is recursive so that the object can register or withdraw from
    // here on the same thread.
    if (still) target->HandleInspection(inspector);
  }
  // True if the name had an object at the start, even if a later one was withdrawn before its
  // turn.
  return !targets.empty();
}

std::vector<std::string> KxDiagManager::GetInspectableNames() {
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  std::vector<std::string> names;
  for (const auto& e : r.entries) {
    // Lists a shared name once, at the place of its first entry.
    bool seen = false;
    for (const auto& n : names) seen = seen || n == e.first;
    if (!seen) names.push_back(e.first);
  }
  return names;
}

namespace kxdiagmanager {
std::atomic<int> g_portForTesting{0};
}  // namespace kxdiagmanager

// The same value for every manager: 0 until a test sets another, as no listener is opened here.
int KxDiagManager::GetPort() const { return kxdiagmanager::g_portForTesting.load(); }

void KxDiagManager::SetPortForTesting(int port) { kxdiagmanager::g_portForTesting.store(port); }

// Empties the managers' state but does not delete them, so pointers from GetInstance survive a
// reset. Log levels and the output file are left as they are.
void KxDiagManager::ResetForTesting() {
  kxdiagmanager::g_portForTesting.store(0);
  Registry& r = GetRegistry();
  kstr::Lock<kstr::Mutex> g(r.mutex);
  r.entries.clear();
  r.process->m_name.clear();
  r.process->Stop();
  for (auto& kv : r.services) kv.second->Stop();
}

// Withdraws the object under all its names, so no entry outlives it.
KxInspectable::~KxInspectable() { KxDiagManager::RemoveInspectable(this); }

}  // namespace diag
}  // namespace kstr
