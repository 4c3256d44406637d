/*
 * Simulates the smaller configuration services: machine info, ports, feedback, alerts, directory
 * and arbiter. Each service call records itself first and then asks for a scripted code, which,
 * when not 0, is returned before any data is read or stored. What follows comes from a copy of a
 * store section or, for ports and alerts, from members guarded by m_simMutex. The instances are
 * never deleted, so late callers can still use them.
 */
#include "KxSimConfigServices.h"

namespace {

// The isObject test comes first because looking up a name in a JSON array or string throws. A
// missing or non-string value gives an empty string.
KxWString W(const Json::Value& v, const char* key) {
  return v.isObject() && v[key].isString() ? makeWideString(v[key].asString()) : KxWString();
}

// Gives 0 for whatever does not fit 16 bits: 443 stays 443, while 70000, -1 and the text "443" all
// become 0.
uint16_t U16(const Json::Value& v, const char* key) {
  return v.isObject() && v[key].isUInt() && v[key].asUInt() <= 0xFFFF ? static_cast<uint16_t>(v[key].asUInt()) : 0;
}

}  // namespace

KxSimQRMConfiguration& KxSimQRMConfiguration::Instance() {
  static KxSimQRMConfiguration* s = new KxSimQRMConfiguration();
  return *s;
}

KxErrorCode KxSimQRMConfiguration::GetQRMInfo(const KxWString& uid, KxQRMInfo_wt& info) {
  Record("GetQRMInfo " + makeString(uid));
  if (KxErrorCode c = Code("GetQRMInfo")) return c;
  Json::Value all = KxBrovleSimStore::Instance().Section("qrmInfo");
  std::string key = makeString(uid);
  // On an unknown uid the caller's info is left as it was.
  if (!all.isObject() || !all[key].isObject()) return KX_SIM_NOT_FOUND;
  const Json::Value& r = all[key];
  info.version = W(r, "version");
  info.os = W(r, "os");
  info.osCode = W(r, "osCode");
  info.platform = W(r, "platform");
  info.timeLocale = W(r, "timeLocale");
  return 0;
}

KxErrorCode KxSimQRMConfiguration::SetQRMInfo(const KxWString& uid, const KxQRMInfo_wt& info) {
  Record("SetQRMInfo " + makeString(uid));
  if (KxErrorCode c = Code("SetQRMInfo")) return c;
  Json::Value all = KxBrovleSimStore::Instance().Section("qrmInfo");
  if (!all.isObject()) all = Json::Value(Json::objectValue);
  // Builds a fresh entry, so fields of an earlier one for this uid do not survive. The entries of
  // other uids stay, since the whole section is read, changed and written back.
  Json::Value r(Json::objectValue);
  r["version"] = makeString(info.version);
  r["os"] = makeString(info.os);
  r["osCode"] = makeString(info.osCode);
  r["platform"] = makeString(info.platform);
  r["timeLocale"] = makeString(info.timeLocale);
  all[makeString(uid)] = r;
  KxBrovleSimStore::Instance().SetSection("qrmInfo", all);
  return 0;
}

KxSimPortConfig& KxSimPortConfig::Instance() {
  static KxSimPortConfig* s = new KxSimPortConfig();
  return *s;
}

KxErrorCode KxSimPortConfig::SetServerPorts(const KxWString& uid, const std::vector<KxQrmServerPortInfo_wt>& ports) {
  Record("SetServerPorts " + makeString(uid) + " " + std::to_string(ports.size()));
  if (KxErrorCode c = Code("SetServerPorts")) return c;
  std::lock_guard<std::mutex> g(m_simMutex);
  // Replaces the earlier list for this uid; ports are not merged.
  m_ports[uid] = ports;
  return 0;
}

std::vector<KxQrmServerPortInfo_wt> KxSimPortConfig::Ports(const KxWString& uid) {
  std::lock_guard<std::mutex> g(m_simMutex);
  auto it = m_ports.find(uid);
  // Returns a copy made under the lock, and an empty list for a uid that has sent no ports. Using
  // find avoids adding an entry by asking.
  return it == m_ports.end() ? std::vector<KxQrmServerPortInfo_wt>() : it->second;
}

void KxSimPortConfig::Reset() {
  // Keep the base Reset outside the lock below: std::mutex cannot be taken twice by one thread, so
  // a base that uses the same mutex would deadlock.
  KxSimService::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_ports.clear();
}

KxSimFeedback& KxSimFeedback::Instance() {
  static KxSimFeedback* s = new KxSimFeedback();
  return *s;
}

KxErrorCode KxSimFeedback::UninstallNotice(const KxWString& uid) {
  Record("UninstallNotice " + makeString(uid));
  return Code("UninstallNotice");
}

KxSimAlerting& KxSimAlerting::Instance() {
  static KxSimAlerting* s = new KxSimAlerting();
  return *s;
}

KxErrorCode KxSimAlerting::RaiseAlert(const KxWString& alertId, const KxWString& messageId,
                                      const std::list<KxWString>& parameters,
                                      const std::list<KxWString>& productModes) {
  Record("RaiseAlert " + makeString(alertId) + " " + makeString(messageId));
  if (KxErrorCode c = Code("RaiseAlert")) return c;
  std::lock_guard<std::mutex> g(m_simMutex);
  // Alerts are appended and repeats are kept, so the list shows each accepted call in order. One
  // refused by a scripted code appears in the call record only.
  m_alerts.push_back(Alert{alertId, messageId, parameters, productModes});
  return 0;
}

std::vector<KxSimAlerting::Alert> KxSimAlerting::Alerts() {
  std::lock_guard<std::mutex> g(m_simMutex);
  return m_alerts;
}

void KxSimAlerting::Reset() {
  KxSimService::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_alerts.clear();
}

KxSimDirectoryService& KxSimDirectoryService::Instance() {
  static KxSimDirectoryService* s = new KxSimDirectoryService();
  return *s;
}

KxErrorCode KxSimDirectoryService::GetUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) {
  Record("GetUserGroups " + makeString(userPath));
  if (KxErrorCode c = Code("GetUserGroups")) return c;
  groups.clear();
  Json::Value dir = KxBrovleSimStore::Instance().Section("directory");
  // Both branches yield a temporary whose life the reference extends, so list stays valid in the
  // loop. An unknown user gives null and thus no groups, with code 0.
  const Json::Value& list = dir.isObject() && dir["groups"].isObject() ? dir["groups"][makeString(userPath)] : Json::Value();
  if (list.isArray())
    for (const Json::Value& g : list)
      if (g.isString()) groups.push_back(makeWideString(g.asString()));
  return 0;
}

int KxSimDirectoryService::QualifyUser(const KxWString& user, KxWString& qualified) {
  Record("QualifyUser " + makeString(user));
  if (KxErrorCode c = Code("QualifyUser")) return static_cast<int>(c);
  Json::Value dir = KxBrovleSimStore::Instance().Section("directory");
  KxWString q = dir.isObject() ? W(dir["qualified"], makeString(user).c_str()) : KxWString();
  // A user without an entry, or with an empty one, gets the given name back, so the caller never
  // has to treat that as a failure.
  qualified = q.empty() ? user : q;
  return 0;
}

KxSimArbiterConfig& KxSimArbiterConfig::Instance() {
  static KxSimArbiterConfig* s = new KxSimArbiterConfig();
  return *s;
}

int KxSimArbiterConfig::GetBrokerInstances(BrokerPriorityList_wt& brokers) {
  Record("GetBrokerInstances");
  if (KxErrorCode c = Code("GetBrokerInstances")) return static_cast<int>(c);
  // Cleared only after the scripted code was checked: an error leaves the caller's list alone,
  // while a missing section gives an empty list and 0.
  brokers.clear();
  Json::Value arb = KxBrovleSimStore::Instance().Section("arbiter");
  if (arb.isObject() && arb["brokers"].isArray())
    for (const Json::Value& b : arb["brokers"]) brokers.push_back(BrokerInstance_wt{W(b, "host"), U16(b, "port"), U16(b, "priority")});
  return 0;
}

int KxSimArbiterConfig::GetConnectionInfo(ConnectionInfo_wt& info) {
  Record("GetConnectionInfo");
  if (KxErrorCode c = Code("GetConnectionInfo")) return static_cast<int>(c);
  Json::Value arb = KxBrovleSimStore::Instance().Section("arbiter");
  // Unlike the broker list, a missing connection is an error, and info keeps its old content.
  if (!arb.isObject() || !arb["connection"].isObject()) return static_cast<int>(KX_SIM_NOT_FOUND);
  const Json::Value& c = arb["connection"];
  info.host = W(c, "host");
  info.port = U16(c, "port");
  info.username = W(c, "username");
  info.password = W(c, "password");
  info.language = W(c, "language");
  info.country = W(c, "country");
  // The wait and retry times pass through U16 like the port, so an absent or too large value reads
  // as 0.
  info.waitTime = U16(c, "waitTime");
  info.retryTime = U16(c, "retryTime");
  return 0;
}
