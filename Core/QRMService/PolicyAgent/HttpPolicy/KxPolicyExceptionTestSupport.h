#ifndef KXPOLICYEXCEPTIONTESTSUPPORT_H
#define KXPOLICYEXCEPTIONTESTSUPPORT_H

// Test seam (tests only): a broker agent over a seeded BrokerFixture and a
// published policy agent whose user groups the test sets.

#include <memory>
#include <string>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeService.h"
#include "IPolicyException.h"
#include "KxConnectedBroker.h"
#include "KxPolicyAgent.h"
#include "KxPolicyException.h"
#include "KxQRMSvrIniParameters.h"
#include "MakeKxWString.h"
#include "Mutex.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"

namespace kxtest {

class ExceptionWorld {
 public:
  ExceptionWorld() {
    ResetPlatform();
    m_fx.Root();
    m_agentSlot = std::make_unique<ScopedSingleton<KxPolicyAgent>>(&m_agent);
  }
  ~ExceptionWorld() {
    m_agentSlot.reset();
    m_broker.reset();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  ExceptionWorld(const ExceptionWorld&) = delete;
  ExceptionWorld& operator=(const ExceptionWorld&) = delete;

  BrokerFixture& Fx() { return m_fx; }
  // Commits the seed and connects the broker agent.
  void Connect() { m_broker = std::make_unique<ConnectedBroker>(m_fx); }
  // Commits pending seed changes and waits until the agent ran the reloads.
  void Sync() {
    m_fx.CommitSeed();
    m_broker->Flush();
  }
  KxBrokerAgent& Broker() { return m_broker->Agent(); }
  void Groups(const std::string& user, const std::vector<std::string>& groups) {
    std::vector<KxWString> wide;
    for (const std::string& g : groups) wide.push_back(kstr::PolicyBroker::MakeKxWString(g));
    m_agent.SetCachedUserGroups(kstr::PolicyBroker::MakeKxWString(user), wide);
  }
  // A record of the exception named `name`, with its referrer object.
  std::unique_ptr<KxPolicyException> Record(const std::string& name) {
    using namespace kstr::PolicyBroker;
    kstr::Lock<kstr::Mutex> lock(Broker().GetViewLock());
    IViewPtr view = Broker().GetView();
    MXE::IReferrerUrlConstPtr referrer;
    for (auto it = view->GetAllObjects<MXE::IReferrerUrl>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetPolicyException()->GetName() == name) referrer = it.Current();
    }
    for (auto it = view->GetAllObjects<MXE::IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == name) return std::make_unique<KxPolicyException>(it.Current(), referrer);
    }
    return nullptr;
  }

 private:
  AcceptingPolicyConfiguration m_config;
  FakeService<KxPolicyConfigurationBase> m_service{&m_config};
  BrokerFixture m_fx;
  std::unique_ptr<ConnectedBroker> m_broker;
  KxPolicyAgent m_agent;
  std::unique_ptr<ScopedSingleton<KxPolicyAgent>> m_agentSlot;
};

}  // namespace kxtest

#endif
