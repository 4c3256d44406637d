// The lookup chain with the categorisation engine: the category agent
// against the simulated engine daemon.

#include <gtest/gtest.h>

#include "CatEngineSim.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineTestSupport.h"
#include "KxCategoryTestSupport.h"
#include "ScopedSingleton.h"

namespace {

typedef KxCategoryAgent::Categories_t Cats;
typedef std::vector<std::pair<KX_CATEGORY_NUMBER, std::uint16_t>> ChainReasons;
typedef KxQRMSvrIniParameters P;

ChainReasons ChainOf(const Cats& cats) {
  ChainReasons out;
  for (const cKXCategory& c : cats) out.emplace_back(c.getNumber(), c.getReason());
  return out;
}

// ChainOf reads the first two numbers of an entry back as number and reason, so {9, 3, 1} appears
// in the expectations as {9, 3}.
kxpeers::CatEngineTable Table() {
  kxpeers::CatEngineTable table;
  // Reputation 40, then 90: a sort would swap them.
  table.Add("engine.test", {{9, 3, 1}, {20, 4, 1}});
  table.Add("inner.test", {{12, 5, 1}});
  table.Add("engproxy.test", {{9, 3, 1}});
  return table;
}

class EngineChainTest : public ::testing::Test {
 protected:
  // Runs in a fixed order: seed the broker, connect, load the category table, swap in the fake
  // database, and only then start the engine agent, which finds the simulator's port already set.
  EngineChainTest() {
    P::setSecurityCategoryOverride(false);
    kxtest::RoleBuilder root = m_broker.fx.Root();
    struct Def {
      int number;
      std::uint16_t hierarchy, reputation;
    };
    for (Def d : {Def{9, 1, 40}, Def{10, 1, 40}, Def{12, 1, 40}, Def{20, 2, 90}, Def{149, 1, 40}, Def{153, 0, 1},
                  Def{162, 0, 1}}) {
      root.Category(d.number, "cat" + std::to_string(d.number)).CategoryDetails(d.number, d.hierarchy, d.reputation);
    }
    m_broker.Connect();
    m_agent.GetCatManager().Load();
    // The agent takes ownership, so the raw pointer is kept beforehand for the tests to seed hosts
    // and read the find count.
    auto db = std::make_unique<kxcattest::FakeDatabase>();
    m_db = db.get();
    KxCategoryAgentTestPeer::SetDatabase(m_agent, std::move(db));
    m_dns.names = {{"engine.test", "8.8.8.8"}, {"proxy.test", "8.8.4.4"}, {"private.test", "10.1.2.3"}};
    P::setRuleDeskPort(m_sim.port());
    P::setCatEngineConnectionTimeout(3000);
    m_engine = std::make_unique<KxCatEngineAgent>();
    m_engine->init();
    m_engine->setYourself();
  }
  ~EngineChainTest() override {
    // Ends the engine agent while the simulator still exists and before the parameters it was
    // started with go back to their defaults.
    m_engine.reset();
    P::restoreDefaults();
  }

  // Both hosts share pattern 1, whose first group captures the text after u= up to the next
  // ampersand: ?u=inner.test/x yields inner.test/x.
  void UseEmbeddedUrls() {
    KxEmbeddedUrl::IpToPatternIndexList_t ips;
    KxEmbeddedUrl::DomainToPatternIndexList_t domains{{"proxy.test", 1}, {"engproxy.test", 1}};
    KxEmbeddedUrl::PatternIndexToPatternList_t patterns{{1, KxEmbeddedUrl::UrlPattern("u=([^&]*)", 1)}};
    m_agent.m_embeddedUrl.SetConfig(ips, domains, patterns);
  }
  Cats Lookup(const std::string& text, bool* override = nullptr) {
    Cats cats;
    KxUrl url(text), embedded;
    bool safe = false, scan = false, securityOverride = false;
    m_agent.lookup(url, cats, embedded, safe, scan, securityOverride, 0, nullptr);
    if (override) *override = securityOverride;
    return cats;
  }

  kxcattest::PlatformReset m_reset;
  kxcattest::Broker m_broker;
  kxcattest::FakeDns m_dns;
  KxCategoryAgent m_agent;
  kxtest::ScopedSingleton<KxCategoryAgent> m_slot{&m_agent};
  kxcattest::FakeDatabase* m_db = nullptr;
  kxenginetest::RuleDeskServers m_servers;
  kxpeers::CatEngineSim m_sim{Table(), 0};
  std::unique_ptr<KxCatEngineAgent> m_engine;
};

// The database would give 10 for this host, yet with the override off the engine's two categories
// are the whole answer: the database is not searched and no hit is counted.
TEST_F(EngineChainTest, EngineHitEndsTheLookupUnlessTheOverrideIsOn) {
  m_db->hosts["engine.test"] = {10};
  bool override = true;
  EXPECT_EQ(ChainOf(Lookup("http://engine.test/", &override)), (ChainReasons{{9, 3}, {20, 4}})) << "unsorted";
  EXPECT_FALSE(override);
  EXPECT_EQ(m_db->finds, 0);
  EXPECT_EQ(m_agent.GetCategoryHits().GetTotal(), 0u);

  P::setSecurityCategoryOverride(true);
  // With the override on, the database's 10 joins in and the list is sorted: 20 leads with
  // reputation 90, while 9 and 10 share hierarchy 1 and reputation 40.
  EXPECT_EQ(ChainOf(Lookup("http://engine.test/", &override)), (ChainReasons{{20, 4}, {9, 3}, {10, 1}}));
  EXPECT_TRUE(override);
  EXPECT_EQ(m_agent.GetCategoryHits().GetTotal(), 3u);
}

TEST_F(EngineChainTest, CategoriesOnlyAndEmbeddedUrls) {
  UseEmbeddedUrls();
  m_db->hosts["engine.test"] = {10};
  Cats cats;
  KxUrl url("http://engine.test/");
  m_agent.lookupCategoriesOnly(url, cats, nullptr);
  EXPECT_EQ(ChainOf(cats), (ChainReasons{{10, 1}, {9, 3}, {20, 4}})) << "the engine's after the database's";

  // The embedded URL's categories replace the database list, the engine's
  // included.
  m_db->hosts["engproxy.test"] = {162};
  // The inner host is known to both sides, as 12 in the engine's table and as 20 here. Only {20,
  // 1} is expected, so neither 9 and 162 of the outer host nor the engine's 12 may show.
  m_db->hosts["inner.test"] = {20};
  cats.clear();
  KxUrl outer("http://engproxy.test/?u=inner.test/x");
  m_agent.lookupCategoriesOnly(outer, cats, nullptr);
  EXPECT_EQ(ChainOf(cats), (ChainReasons{{20, 1}}));

  // In the full chain the embedded URL's engine categories go into the
  // request's list and end the lookup there.
  m_db->hosts["proxy.test"] = {162, 10};
  // Category 162 of proxy.test is gone from the result, while its 10 stays behind the engine's 12
  // for the embedded host.
  EXPECT_EQ(ChainOf(Lookup("http://proxy.test/?u=inner.test/x")), (ChainReasons{{12, 5}, {10, 1}}));
}

TEST_F(EngineChainTest, HostResolvedEvenWithTheEngineNotRunning) {
  m_servers.Set({});
  m_servers.Fire(L"StateChange");
  ASSERT_FALSE(m_engine->m_ruleDeskRunning);
  // engine.test is still in the simulator's table but has no database entry in this test, so the
  // empty list shows that the engine contributed nothing.
  EXPECT_EQ(ChainOf(Lookup("http://engine.test/")), ChainReasons{});
  // The private-address stage reads the address the engine stage resolved.
  EXPECT_EQ(ChainOf(Lookup("http://private.test/")), (ChainReasons{{149, 7}}));
}

}  // namespace
