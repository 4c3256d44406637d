/*
 * Serves the settings of three log destinations from their store sections and feeds the
 * enhanced-logging flag to its cache. The getters share one path: record the call, let a scripted
 * code end it, answer KX_SIM_NOT_FOUND when the section is no object, then fill the caller's
 * struct. A bad value does not fail the call, since Text and Port turn it into an empty text or 0.
 * Status writes go into a vector under m_simMutex, for tests to read back.
 */
#include "KxSimLogDestinations.h"

#include <mutex>
#include <string>

#include "KxEnhancedLogCache.h"
#include "KxSimConfigServices.h"

namespace KxSimLogDestinationsFile {

// The range is checked before the cast, because narrowing alone would wrap: 70000 would come out
// as 4464, where this gives 0.
uint16_t Port(const Json::Value& v) {
  return v.isUInt() && v.asUInt() <= 0xFFFF ? static_cast<uint16_t>(v.asUInt()) : 0;
}

KxWString Text(const Json::Value& v) { return v.isString() ? makeWideString(v.asString()) : KxWString(); }

// Reads the store directly, so a code scripted for GetLoggingConfig does not affect the flag and
// no call is recorded. A missing section means off.
bool EnhancedLoggingFromStore() {
  const Json::Value s = KxBrovleSimStore::Instance().Section("logging");
  return s.isObject() && s["enhancedLogging"].isBool() && s["enhancedLogging"].asBool();
}

// The simulator is the enhanced-logging source while it is loaded.
const bool g_enhancedLogInstalled = (KxEnhancedLogCache::SetSource(&EnhancedLoggingFromStore), true);

}  // namespace KxSimLogDestinationsFile

using KxSimLogDestinationsFile::Port;
using KxSimLogDestinationsFile::Text;

KxSimLoggingConfig& KxSimLoggingConfig::Instance() {
  static KxSimLoggingConfig* s = new KxSimLoggingConfig();
  return *s;
}

int KxSimLoggingConfig::GetLoggingConfig(LoggingConfig_wt& config) {
  Record("GetLoggingConfig");
  if (KxErrorCode c = Code("GetLoggingConfig")) return static_cast<int>(c);
  const Json::Value s = KxBrovleSimStore::Instance().Section("logging");
  // An empty object still passes, and its fields then read as empty, 0 and false. On the error
  // returns the caller's struct is left as it was.
  if (!s.isObject()) return static_cast<int>(KX_SIM_NOT_FOUND);
  config.server = Text(s["server"]);
  config.port = Port(s["port"]);
  config.httpPort = Port(s["httpPort"]);
  // The type test comes first, so a stored number 1 reads as false and is not converted.
  config.resolveSourceHostname = s["resolveSourceHostname"].isBool() && s["resolveSourceHostname"].asBool();
  return 0;
}

KxSimMUXConfiguration& KxSimMUXConfiguration::Instance() {
  static KxSimMUXConfiguration* s = new KxSimMUXConfiguration();
  return *s;
}

int KxSimMUXConfiguration::GetLSPProviderConfig(LSPProviderConfig_wt& config) {
  Record("GetLSPProviderConfig");
  if (KxErrorCode c = Code("GetLSPProviderConfig")) return static_cast<int>(c);
  const Json::Value s = KxBrovleSimStore::Instance().Section("mux");
  if (!s.isObject()) return static_cast<int>(KX_SIM_NOT_FOUND);
  config.ipAddress = Text(s["ipAddress"]);
  config.port = Port(s["port"]);
  return 0;
}

int KxSimMUXConfiguration::SetFsToMuxStatusConfig(const FsToMuxStatusConfig_wt& status) {
  Record("SetFsToMuxStatusConfig " + makeString(status.server) + " " + std::to_string(status.statusCode));
  // Comes after Record and before the store, so a refused write appears among the calls but not in
  // StatusWrites.
  if (KxErrorCode c = Code("SetFsToMuxStatusConfig")) return static_cast<int>(c);
  std::lock_guard<std::mutex> g(m_simMutex);
  // Keeps the code alone; the server is found only in the recorded call text.
  m_statusWrites.push_back(status.statusCode);
  return 0;
}

std::vector<uint16_t> KxSimMUXConfiguration::StatusWrites() {
  std::lock_guard<std::mutex> g(m_simMutex);
  return m_statusWrites;
}

void KxSimMUXConfiguration::Reset() {
  // The base part is reset before the lock is taken, so it does not run with m_simMutex held by
  // this method.
  KxSimService<KxMUXConfigurationBase>::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_statusWrites.clear();
}

KxSimUsageMonitorConfig& KxSimUsageMonitorConfig::Instance() {
  static KxSimUsageMonitorConfig* s = new KxSimUsageMonitorConfig();
  return *s;
}

int KxSimUsageMonitorConfig::GetUsageMonitorConfig(UsageMonitorConfig_wt& config) {
  Record("GetUsageMonitorConfig");
  if (KxErrorCode c = Code("GetUsageMonitorConfig")) return static_cast<int>(c);
  const Json::Value s = KxBrovleSimStore::Instance().Section("usageMonitor");
  if (!s.isObject()) return static_cast<int>(KX_SIM_NOT_FOUND);
  config.ip = Text(s["ip"]);
  config.port = Port(s["port"]);
  return 0;
}
