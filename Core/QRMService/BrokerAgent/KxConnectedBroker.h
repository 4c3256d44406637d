#ifndef KXCONNECTEDBROKER_H
#define KXCONNECTEDBROKER_H

// Test seam (tests only): a broker agent connected to a BrokerFixture and
// published for the test's life.

#include <memory>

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
    m_agent = std::make_unique<KxBrokerAgent>(false, false);
    m_slot = std::make_unique<ScopedSingleton<KxBrokerAgent>>(m_agent.get());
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
  FakeArbiterConfig m_config;
  FakeService<KxArbiterConfigBase> m_service{&m_config};
  std::unique_ptr<KxBrokerAgent> m_agent;
  std::unique_ptr<ScopedSingleton<KxBrokerAgent>> m_slot;
};

}  // namespace kxtest

#endif
