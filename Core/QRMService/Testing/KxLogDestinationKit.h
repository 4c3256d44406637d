/*
 * Stands in for the services that log destinations read their settings from, so a test decides
 * each answer and can trigger change and connection events itself. The three config classes share
 * one path: a read is recorded, then a nonzero scripted result ends it, and otherwise the stored
 * record is copied out under the mutex that Set also takes. Callbacks sit in the inherited
 * registry, which Fire and FireConnection drive. The server manager and the identification service
 * follow the same idea without a result code.
 */
#ifndef KXLOGDESTINATIONKIT_H
#define KXLOGDESTINATIONKIT_H

// Test seams (tests and benchmarks only): scripted configuration services of
// the log destinations, installed with kxtest::FakeService. Each answers a
// record set by the test or a scripted result code, fires its change
// callbacks (Fire) and connection callbacks (FireConnection) on demand.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "KxLoggingConfigBase.h"
#include "KxMUXConfigurationBase.h"
#include "KxServiceTestSupport.h"
#include "KxTransIdServiceBase.h"
#include "KxUsageMonitorConfigBase.h"
#include "Mutex.h"

namespace kxtest {

// The base depends on I, so its members are reached through this->; without it the compiler would
// not look them up there.
template <class I>
class ScriptedConfig : public Recording<I> {
 public:
  void SetResult(int result) { m_result = result; }
  KxErrorCode Fire(const KxWString& key) { return this->Notify(key, nullptr); }
  // Runs the callbacks registered under "Connection", giving each the status before Execute so
  // that it can read it. They are gathered into a list first, so the loop that runs them holds no
  // iterator into the registry. The lock is kept until the last one returns, so another thread
  // that needs it waits that long.
  void FireConnection(KxRemoteObject::KxConnectionStatus status) {
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    std::vector<KxCallback*> listed;
    auto range = this->m_callbacks.equal_range(KxWString(L"Connection"));
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    for (KxCallback* cb : listed) {
      cb->SetStatus(status);
      cb->Execute();
    }
  }
  // Counts registrations under all keys, not just "Connection".
  std::size_t Callbacks() {
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    return this->m_callbacks.size();
  }

 protected:
  // 0 means answer with the stored record. Atomic because the getters read it before they take the
  // mutex.
  std::atomic<int> m_result{0};
};

class ScriptedLoggingConfig : public ScriptedConfig<KxLoggingConfigBase> {
 public:
  void Set(const std::string& server, std::uint16_t port) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_config.server = makeWideString(server);
    m_config.port = port;
  }
  int GetLoggingConfig(LoggingConfig_wt& config) override {
    // Recorded before the result is checked, so a read that is made to fail still shows up in the
    // calls.
    Record("GetLoggingConfig");
    // On a scripted failure the caller's config is left as it was.
    if (m_result != 0) return m_result;
    std::lock_guard<std::mutex> g(m_mutex);
    config = m_config;
    return 0;
  }

 private:
  LoggingConfig_wt m_config;
};

class ScriptedMuxConfig : public ScriptedConfig<KxMUXConfigurationBase> {
 public:
  void Set(const std::string& address, std::uint16_t port) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_config.ipAddress = makeWideString(address);
    m_config.port = port;
  }
  // Separate from SetResult, so reads can succeed while status writes fail, or the reverse.
  void SetWriteResult(int result) { m_writeResult = result; }
  int GetLSPProviderConfig(LSPProviderConfig_wt& config) override {
    Record("GetLSPProviderConfig");
    if (m_result != 0) return m_result;
    std::lock_guard<std::mutex> g(m_mutex);
    config = m_config;
    return 0;
  }
  int SetFsToMuxStatusConfig(const FsToMuxStatusConfig_wt& status) override {
    Record("SetFsToMuxStatusConfig " + std::to_string(status.statusCode));
    return m_writeResult;
  }
  std::vector<std::string> StatusWrites() {
    std::vector<std::string> writes;
    // The name is 22 characters long and a space follows it, so the code starts at 23:
    // "SetFsToMuxStatusConfig 3" yields "3".
    for (const std::string& c : Calls())
      if (c.compare(0, 22, "SetFsToMuxStatusConfig") == 0) writes.push_back(c.substr(23));
    return writes;
  }

 private:
  LSPProviderConfig_wt m_config;
  std::atomic<int> m_writeResult{0};
};

class ScriptedUsageMonitorConfig : public ScriptedConfig<KxUsageMonitorConfigBase> {
 public:
  void Set(const std::string& ip, std::uint16_t port) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_config.ip = makeWideString(ip);
    m_config.port = port;
  }
  int GetUsageMonitorConfig(UsageMonitorConfig_wt& config) override {
    Record("GetUsageMonitorConfig");
    if (m_result != 0) return m_result;
    std::lock_guard<std::mutex> g(m_mutex);
    config = m_config;
    return 0;
  }

 private:
  UsageMonitorConfig_wt m_config;
};

// The server manager with a scripted "MUXApp" list.
class MuxServerManager : public FakeServerManager {
 public:
  void SetStates(std::vector<KxServer_wt::State> states) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_states = std::move(states);
  }
  // Gives one server per scripted state, in order, with just the state filled in. The kind is
  // recorded but does not select anything.
  KxErrorCode GetServers(const KxWString& kind, std::vector<KxServer_wt>& servers) override {
    Record("GetServers " + makeString(kind));
    std::lock_guard<std::mutex> g(m_mutex);
    // Drops whatever the caller's vector held, so an empty script gives an empty list.
    servers.clear();
    for (KxServer_wt::State s : m_states) {
      KxServer_wt server;
      server.state = s;
      servers.push_back(server);
    }
    return 0;
  }

 private:
  std::vector<KxServer_wt::State> m_states;
};

// Transparent identification that knows nobody at any address.
class NobodyKnownTransId : public Recording<KxTransIdServiceBase> {
 public:
  // Reports success and leaves the name untouched, which is how "no user found" differs from an
  // error here.
  KxErrorCode GetUserForAddress(const KxInetAddress&, KxWString&) override { return 0; }
};

}  // namespace kxtest

#endif
