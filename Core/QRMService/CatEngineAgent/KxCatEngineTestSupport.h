#ifndef KXCATENGINETESTSUPPORT_H
#define KXCATENGINETESTSUPPORT_H

// Test-only helpers for the engine client (tests and benchmarks): a server
// manager that lists "Rule Desk" servers and fires notices on demand.

#include <mutex>
#include <vector>

#include "FakeService.h"
#include "KxInetAddress.h"
#include "KxServiceTestSupport.h"

namespace kxenginetest {

inline KxServer_wt RuleDesk(const char* ipText, KxServer_wt::State state) {
  KxServer_wt s;
  s.name = L"Rule Desk";
  s.ip = KxInetAddress(std::string(ipText)).GetIpAddress(false);
  s.state = state;
  return s;
}

// Lists `servers` for the kind "Rule Desk" (one running on 127.0.0.1 at
// first) and counts the listings. Installed for KxServerManagerBase while it
// lives: construct it before the agent.
class RuleDeskServers : public kxtest::FakeServerManager {
 public:
  RuleDeskServers() : m_install(this) {}

  KxErrorCode GetServers(const KxWString& kind, std::vector<KxServer_wt>& out) override {
    Record("GetServers");
    std::lock_guard<std::mutex> lock(m_mutex);
    out.clear();
    if (kind == L"Rule Desk") out = m_servers;
    return 0;
  }
  void Set(std::vector<KxServer_wt> servers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_servers = std::move(servers);
  }
  void Fire(const KxWString& key) { Notify(key, nullptr); }
  // The engine host stops and starts again on 127.0.0.1: an agent told of
  // it closes its idle connections.
  void StopAndStart() {
    Set({});
    Fire(L"StateChange");
    Set({RuleDesk("127.0.0.1", KxServer_wt::RUNNING)});
    Fire(L"StateChange");
  }

 private:
  std::vector<KxServer_wt> m_servers{RuleDesk("127.0.0.1", KxServer_wt::RUNNING)};
  kxtest::FakeService<KxServerManagerBase> m_install;
};

}  // namespace kxenginetest

#endif
