/*
 * Answers server-manager calls from memory and from the shared store. What callers install,
 * register or report goes into containers guarded by m_stateMutex, while server lists and fallback
 * application ids are read from the store's JSON sections. An operation records its call and asks
 * Code for a scripted answer before it touches any state, so a scripted failure changes nothing.
 * StartServer and StopServer keep no state at all: the record and the code are their whole effect.
 * LastHealth and HasAddress let a test look at what was stored.
 */
#include "KxSimServerManager.h"

#include <arpa/inet.h>

namespace {

std::string ServerText(const KxWString& w) { return makeString(w); }

uint32_t ParseIPv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

}  // namespace

KxSimServerManager& KxSimServerManager::Instance() {
  static KxSimServerManager* s = new KxSimServerManager();  // process-wide, like the server it stands for
  return *s;
}

KxErrorCode KxSimServerManager::AddServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) {
  Record("AddServiceInstance " + ServerText(name) + " " + std::to_string(ipv4) + " " + ServerText(uid));
  if (KxErrorCode c = Code("AddServiceInstance")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  // The whole triple is the identity: the same name with another address or uid is a new instance,
  // and only an exact repeat is refused.
  return m_instances.emplace(name, ipv4, uid).second ? 0 : KX_SM_ALREADY_INSTALLED;
}

KxErrorCode KxSimServerManager::RemoveServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) {
  Record("RemoveServiceInstance " + ServerText(name) + " " + std::to_string(ipv4) + " " + ServerText(uid));
  if (KxErrorCode c = Code("RemoveServiceInstance")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  // Erase returns the number of elements removed, so a triple that differs in any part from the
  // added one answers KX_SM_NOT_INSTALLED.
  return m_instances.erase(std::make_tuple(name, ipv4, uid)) ? 0 : KX_SM_NOT_INSTALLED;
}

KxErrorCode KxSimServerManager::RegisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                                       const KxWString& uid) {
  Record("RegisterServiceAddress " + ServerText(name) + " " + std::to_string(address.port) + " " + ServerText(uid));
  if (KxErrorCode c = Code("RegisterServiceAddress")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  // A second registration for the same name and uid replaces the address and still succeeds.
  m_addresses[{name, uid}] = address;
  return 0;
}

KxErrorCode KxSimServerManager::DeregisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                                         const KxWString& uid) {
  Record("DeregisterServiceAddress " + ServerText(name) + " " + std::to_string(address.port) + " " + ServerText(uid));
  if (KxErrorCode c = Code("DeregisterServiceAddress")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  // The address is recorded but not compared: name and uid alone choose the entry, and removing
  // one that is not there still returns 0.
  m_addresses.erase({name, uid});
  return 0;
}

KxErrorCode KxSimServerManager::ReportHealth(const KxWString& uid, const std::vector<KxHealthDataItem_t>& items) {
  Record("ReportHealth " + ServerText(uid) + " " + std::to_string(items.size()));
  if (KxErrorCode c = Code("ReportHealth")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  // Replaces the earlier report for this uid; items are not merged.
  m_health[uid] = items;
  return 0;
}

KxErrorCode KxSimServerManager::StartServer(const KxWString& name, const KxObjectAddress_wt& address,
                                            const KxWString& uid) {
  Record("StartServer " + ServerText(name) + " " + std::to_string(address.port) + " " + ServerText(uid));
  return Code("StartServer");
}

KxErrorCode KxSimServerManager::StopServer(const KxWString& name, const KxObjectAddress_wt& address,
                                           const KxWString& uid) {
  Record("StopServer " + ServerText(name) + " " + std::to_string(address.port) + " " + ServerText(uid));
  return Code("StopServer");
}

// Looks among the installed applications first and falls back to the store. An unknown application
// is no error: it gives code 0 and an empty uid.
KxErrorCode KxSimServerManager::GetApplicationUid(const KxWString& appName, uint32_t ipv4, KxWString& uid) {
  Record("GetApplicationUid " + ServerText(appName));
  if (KxErrorCode c = Code("GetApplicationUid")) return c;
  {
    std::lock_guard<std::mutex> g(m_stateMutex);
    // The set is ordered by name, address and uid, so if one name and address were installed with
    // several uids, the smallest uid is returned.
    for (auto& a : m_applications) {
      if (std::get<0>(a) == appName && std::get<1>(a) == ipv4) {
        uid = std::get<2>(a);
        return 0;
      }
    }
  }
  // Reached with m_stateMutex released, so the store is not called under it. This lookup goes by
  // name alone; `ipv4` plays no part.
  Json::Value apps = KxBrovleSimStore::Instance().Section("applications");
  uid = apps.isObject() ? makeWideString(apps.get(ServerText(appName), "").asString()) : KxWString();
  return 0;
}

KxErrorCode KxSimServerManager::InstallApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) {
  Record("InstallApplication " + ServerText(appName) + " " + ServerText(uid));
  if (KxErrorCode c = Code("InstallApplication")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  return m_applications.emplace(appName, ipv4, uid).second ? 0 : KX_SM_ALREADY_INSTALLED;
}

KxErrorCode KxSimServerManager::RemoveApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) {
  Record("RemoveApplication " + ServerText(appName) + " " + ServerText(uid));
  if (KxErrorCode c = Code("RemoveApplication")) return c;
  std::lock_guard<std::mutex> g(m_stateMutex);
  return m_applications.erase(std::make_tuple(appName, ipv4, uid)) ? 0 : KX_SM_NOT_INSTALLED;
}

KxErrorCode KxSimServerManager::GetServers(const KxWString& kind, std::vector<KxServer_wt>& servers) {
  Record("GetServers " + ServerText(kind));
  if (KxErrorCode c = Code("GetServers")) return c;
  servers.clear();
  Json::Value list = KxBrovleSimStore::Instance().Section("servers");
  // A section that is missing or not an array means no servers, not a failure; the caller gets an
  // empty list because it was cleared above.
  if (!list.isArray()) return 0;
  for (const Json::Value& s : list) {
    if (!s.isObject() || makeWideString(s.get("kind", "").asString()) != kind) continue;
    KxServer_wt server;
    server.name = makeWideString(s.get("name", "").asString());
    server.uid = makeWideString(s.get("uid", "").asString());
    server.ip = ParseIPv4(s.get("ip", "").asString());
    int state = s.get("state", 0).asInt();
    // The range is checked before the cast, so that the enum gets only 0 to 2: a state of 7
    // becomes NOT_RESPONDING. An entry without a state counts as 0.
    server.state = state >= 0 && state <= 2 ? static_cast<KxServer_wt::State>(state) : KxServer_wt::NOT_RESPONDING;
    servers.push_back(server);
  }
  return 0;
}

// Returns a copy, so the caller may read it without the lock. A uid that never reported and one
// whose last report had no items look the same.
std::vector<KxHealthDataItem_t> KxSimServerManager::LastHealth(const KxWString& uid) {
  std::lock_guard<std::mutex> g(m_stateMutex);
  auto it = m_health.find(uid);
  return it == m_health.end() ? std::vector<KxHealthDataItem_t>() : it->second;
}

bool KxSimServerManager::HasAddress(const KxWString& name, const KxWString& uid) {
  std::lock_guard<std::mutex> g(m_stateMutex);
  return m_addresses.count({name, uid}) != 0;
}

void KxSimServerManager::Reset() {
  // Clears the recorded calls and callbacks under the base's own locks, which are released before
  // m_stateMutex is taken. Scripted codes live in the store and are not touched here.
  KxSimService::Reset();
  std::lock_guard<std::mutex> g(m_stateMutex);
  m_instances.clear();
  m_applications.clear();
  m_addresses.clear();
  m_health.clear();
}
