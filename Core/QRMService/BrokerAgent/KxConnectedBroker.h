#ifndef KXCONNECTEDBROKER_H
#define KXCONNECTEDBROKER_H

// Test seam (tests only): a broker agent connected to a BrokerFixture, or
// to a broker by address, and published for the test's life.

#include <cstdint>
#include <memory>
#include <string>

#include "BrokerFixture.h"
#include "FakeService.h"
#include "KxBrokerAgent.h"
#include "KxBrokerTestSupport.h"
#include "ScopedSingleton.h"

namespace kxtest {

class ConnectedBroker {
 public:
  // Commits the fixture's pending seed, then connects.
  explicit ConnectedBroker(BrokerFixture& fx) : m_config(fx) {
    fx.CommitSeed();
    Connect();
  }
  // The broker at `host`:`port` (another process), logged on as `user`.
  ConnectedBroker(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password)
      : m_config(host, port, user, password) {
    Connect();
  }
  ~ConnectedBroker() {
    m_agent->shutdown();
    m_slot.reset();
    m_agent.reset();
  }
  ConnectedBroker(const ConnectedBroker&) = delete;
  ConnectedBroker& operator=(const ConnectedBroker&) = delete;

  KxBrokerAgent& Agent() { return *m_agent; }
  // Returns once the agent's subscription thread has delivered the changes
  // committed so far (and run the reloads they queue).
  void Flush() {
    kstr::PolicyBroker::IWorkspacePtr ws;
    {
      kstr::Lock<kstr::Mutex> lock(m_agent->GetViewLock());
      ws = m_agent->GetWorkspace();
    }
    if (ws) ws->FlushNotifications();
  }

 private:
  void Connect() {
    m_agent = std::make_unique<KxBrokerAgent>(false, false);
    m_slot = std::make_unique<ScopedSingleton<KxBrokerAgent>>(m_agent.get());
  }

  FakeArbiterConfig m_config;
  FakeService<KxArbiterConfigBase> m_service{&m_config};
  std::unique_ptr<KxBrokerAgent> m_agent;
  std::unique_ptr<ScopedSingleton<KxBrokerAgent>> m_slot;
};

}  // namespace kxtest

#endif
