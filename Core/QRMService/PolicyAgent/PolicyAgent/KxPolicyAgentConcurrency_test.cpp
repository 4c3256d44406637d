// Lookups of the policy agent on many threads while the keyword lists, the
// selective-authentication list, the tunnelled-protocol map and the
// permitted hosts are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "IKeyword.h"
#include "IProtocolCriterion.h"
#include "IWebFiltering.h"
#include "KxKeywordAgent.h"
#include "KxPolicyAgentTestWorld.h"
#include "KxServiceTestSupport.h"
#include "KxTunneledMap.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

using kxtest::KitPolicy;

typedef std::tuple<bool, int, int> ConcurrencyOutcome;  // block flag, logging code, block category

class PolicyAgentConcurrencyTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  struct Case {
    std::string url;
    KxInetAddress source;
    const char* ip;  // the URL's resolved address, or null
  };

  PolicyAgentConcurrencyTest() {
    // One keyword of category 300 in a sub-role, one tunnelled protocol.
    kxtest::RoleBuilder root = m_fx.Root();
    root.Category(300, "Keyworded");
    root.SubRole("R0");
    root.ProtocolGroup(1, "Tunnels");
    root.Setting("QRMServer/Global/Keywords/SearchUrl", kstr::Any::FromBool(true));
    root.Setting("QRMServer/Global/Keywords/SearchCgi", kstr::Any::FromBool(true));
    m_fx.CommitSeed();
    m_fx.Commit([](IView& view) {
      refcnt_ptr<ICategory> category;
      for (auto it = view.GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == "Keyworded") category = it.Current();
      }
      for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() != "R0") continue;
        AddKeyword(*it.Current(), category.get())->AddKeyword("secretword");
      }
      refcnt_ptr<IRole> rootRole = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
      refcnt_ptr<IProtocolGroup> group = view.GetAllObjects<IProtocolGroup>()->GetIterator().Current();
      refcnt_ptr<IProtocol> p = AddProtocol(*rootRole, 120, "tunnel", group.get());
      const std::string text = "3 1 X\n1 any any -> any any\n1 header[0-99]=<User-Agent tunnel-agent>";
      AddProtocolCriterion(*p, std::vector<unsigned char>(text.begin(), text.end()));
    });
    m_broker.Flush();
    m_keywordAgent.init();

    m_map = new KxTunneledMap;
    m_tunnelAgent = std::make_unique<kxtest::KitPolicyAgent>(m_map);
    m_tunnelAgent->init();
    m_tunnelSlot = std::make_unique<kxtest::ScopedSingleton<KxPolicyAgent>>(m_tunnelAgent.get());
    m_tunnelAgent->Cache().SetPolicy(new KitPolicy(L"Http", KitPolicy::Blocks(300)));
    KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(true);
  }
  ~PolicyAgentConcurrencyTest() override {
    m_tunnelSlot.reset();
    m_tunnelAgent->shutdown();
    m_tunnelAgent.reset();
    m_keywordAgent.shutdown();
  }

  // Configuration A or B of the swapped parts. The keyword switch goes
  // through the broker: the keyword list reloads its settings on the
  // broker agent's thread when the change arrives.
  void Configure(bool a) {
    if (a) {
      m_tunnelAgent->setPermittedHosts({KxInetAddress("192.0.2.50")}, {"allowed.example.test"});
    } else {
      m_tunnelAgent->setPermittedHosts({}, {});
    }
    SelectiveAuthConfig_wt config;
    config.selectiveAuthClientList.push_back(
        {KxInetAddress("10.3.0.0"), KxInetAddress("10.3.0.255"),
         a ? AUTH_DEFAULT : ALWAYS_AUTH_IGNORE_XID});
    m_tunnelAgent->GetSelectiveAuthForTests().Load(config);
    m_fx.Commit([a](IView& view) {
      auto settings = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings()->GetSettings();
      for (auto it = settings->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == "QRMServer/Global/Keywords/SearchUrl") {
          it.Current()->SetValue(kstr::Any::FromBool(a));
        }
      }
    });
  }

  ConcurrencyOutcome Run(const Case& c) {
    KxUrl url(c.url);
    if (c.ip) url.setIpAddress(KxInetAddress(c.ip));
    KxUser user(L"WinNT://corp/ann");
    KxDisposition disp;
    bool logProtocol = false;
    m_tunnelAgent->lookup(url, user, c.source, KxPolicyAgent::GET, disp, logProtocol, {}, {}, std::string(),
                          nullptr);
    return ConcurrencyOutcome(disp.m_blockRequest, disp.m_loggingDisposition, disp.m_blockCategory.getNumber());
  }

  KxKeywordAgent m_keywordAgent;
  kxtest::ScopedSingleton<KxKeywordAgent> m_keywordSlot2{&m_keywordAgent};
  kxtest::FakePolicyService m_policy;
  kxtest::FakeService<KxPolicyServiceBase> m_policyService{&m_policy};
  KxTunneledMap* m_map = nullptr;  // owned by m_tunnelAgent
  std::unique_ptr<kxtest::KitPolicyAgent> m_tunnelAgent;
  std::unique_ptr<kxtest::ScopedSingleton<KxPolicyAgent>> m_tunnelSlot;
};

TEST_F(PolicyAgentConcurrencyTest, LookupsDuringSwapsSeeOneConfigurationOrTheOther) {
  const std::vector<Case> cases = {
      {"http://allowed.example.test/", KxInetAddress("10.2.0.1"), nullptr},      // permitted host in A
      {"http://kw.example.test/secretword", KxInetAddress("10.2.0.1"), nullptr},  // keyword block in A
      {"http://www.example.test/", KxInetAddress("10.3.0.1"), nullptr},          // manual authentication in B
      {"http://192.0.2.50/", KxInetAddress("10.2.0.1"), "192.0.2.50"},          // permitted address in A
  };
  // What each configuration answers, one thread.
  std::vector<std::set<ConcurrencyOutcome>> allowed(cases.size());
  for (bool a : {true, false}) {
    Configure(a);
    m_broker.Flush();
    for (std::size_t i = 0; i < cases.size(); ++i) allowed[i].insert(Run(cases[i]));
  }
  // The two configurations differ in every case.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(2u, allowed[i].size()) << cases[i].url;
  ASSERT_EQ(120, m_map->GetProtocolIDFromUserAgent("Mozilla tunnel-agent/1.0"));

  std::atomic<int> done{0}, unexpected{0}, tunnelMisses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 150; ++n) {
        const std::size_t i = static_cast<std::size_t>(t + n) % cases.size();
        if (!allowed[i].count(Run(cases[i]))) ++unexpected;
        if (m_map->GetProtocolIDFromUserAgent("Mozilla tunnel-agent/1.0") != 120) ++tunnelMisses;
      }
      ++done;
    });
  }
  // The swaps, on the test's thread (the broker fixture's).
  bool a = true;
  int swaps = 0;
  while (done.load() < 8 || swaps < 4) {
    Configure(a = !a);
    m_keywordAgent.GetKeywordList()->loadKeywords();
    m_map->Load();
    ++swaps;
  }
  for (std::thread& t : threads) t.join();
  m_broker.Flush();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(0, tunnelMisses.load());
}

}  // namespace
