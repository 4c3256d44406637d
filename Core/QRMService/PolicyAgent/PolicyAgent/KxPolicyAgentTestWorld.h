#ifndef KXPOLICYAGENTTESTWORLD_H
#define KXPOLICYAGENTTESTWORLD_H

// Tests and benchmarks only: the policy agent over the neighbour kit, every
// neighbour published, server names resolved by a scripted resolver, the
// clock fixed on a Monday 10:00 UTC. The agent (KitPolicyAgent or a
// subclass choosing other init parts) is initialised by the constructor.

#include <string>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeClock.h"
#include "KxConnectedBroker.h"
#include "FakeService.h"
#include "InspectionProbe.h"
#include "KxFileTypes.h"
#include "KxBlockMap.h"
#include "KxHttpAgent.h"
#include "KxPolicyAgentKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUserMap.h"
#include "ManualTimer.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"

namespace kxtest {

// 2026-12-14 is a Monday; 10:00:00 UTC.
constexpr std::time_t kAgentWorldMonday = 1797120000 + 86400 + 10 * 3600;

template <class Agent>
class PolicyAgentWorldOf {
 public:
  PolicyAgentWorldOf() {
    KxQRMSvrIniParameters::setServerNamesForTests("bp.example.test", "dl.example.test", "info.example.test");
    m_resolver.Add("dl.example.test", {"192.0.2.7"});
    m_resolver.Add("info.example.test", {"192.0.2.8"});
    m_agent.init();
    KxBlockMap::Itself().Clear();
  }
  ~PolicyAgentWorldOf() {
    m_agent.shutdown();
    KxBlockMap::Itself().Clear();
    KxOverrideUserMap::Itself().ResetForTests();
    KxUserMap::Itself().ResetForTests();
    KxQRMSvrIniParameters::getBlockMessageBoardPosts().clear();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  PolicyAgentWorldOf(const PolicyAgentWorldOf&) = delete;
  PolicyAgentWorldOf& operator=(const PolicyAgentWorldOf&) = delete;

  // One lookup of `url` as GET by nobody from 10.1.1.1.
  int Lookup(const std::string& url, KxDisposition& disp, KxPolicyAgent::Method method = KxPolicyAgent::GET,
             const std::vector<unsigned short>& partner = {}, KxDALTConnection* connection = nullptr) {
    KxUrl u(url);
    bool logProtocol = false;
    return m_agent.lookup(u, m_user, m_source, method, disp, logProtocol, partner, {}, std::string(), connection);
  }

  // First: the registrations below must outlive the reset.
  int m_reset = (ResetPlatform(), 0);
  ScopedTimeZone m_zone{"UTC"};
  FakeClock m_clock{kAgentWorldMonday};
  AcceptingPolicyConfiguration m_policyConfig;
  FakeService<KxPolicyConfigurationBase> m_policyConfigService{&m_policyConfig};
  BrokerFixture m_fx;
  ConnectedBroker m_broker{m_fx};
  kxnettest::ScopedResolver m_resolver;
  ScriptedTransId m_transId;
  FakeService<KxTransIdServiceBase> m_transIdService{&m_transId};
  KitCategoryAgent m_categories;
  ScopedSingleton<KxCategoryAgent> m_categorySlot{&m_categories};
  KitRoleAgent m_roles;
  ScopedSingleton<KxRoleAgent> m_roleSlot{&m_roles};
  KitKeywordAgent m_keywords;
  ScopedSingleton<KxKeywordAgent> m_keywordSlot{&m_keywords};
  KitStateAgent m_state;
  ScopedSingleton<KxStateAgent> m_stateSlot{&m_state};
  KitCasbAgent m_casb;
  ScopedSingleton<CASBAgent> m_casbSlot{&m_casb};
  KitQuotaAgent m_quota;
  ScopedSingleton<KxQuotaAgent> m_quotaSlot{&m_quota};
  KxHttpAgent m_http{std::string()};
  ScopedSingleton<KxHttpAgent> m_httpSlot{&m_http};
  Agent m_agent;
  ScopedSingleton<KxPolicyAgent> m_agentSlot{&m_agent};
  KxUser m_user{KxWString()};
  KxInetAddress m_source{"10.1.1.1"};
};

typedef PolicyAgentWorldOf<KitPolicyAgent> PolicyAgentWorld;

}  // namespace kxtest

#endif
