/*
 * Tests the category lookup of an agent from custom URLs through real-time updates, private
 * addresses and the master database to expressions, embedded URLs and multi-term matches. A
 * fixture seeds a broker with roles and categories, loads the agent's tables from it and installs
 * two fake databases, whose host and expression maps each test fills before it looks up a URL.
 * Results are compared as ordered pairs of category number and reason, so an expectation checks
 * which stage supplied a category as well as its place in the list. Later tests replace the tables
 * during lookups, commit broker changes, and load a built database file whose sections configure
 * the agent.
 */
#include "KxCategoryAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EventLogCapture.h"
#include "IRoleRecategorized.h"
#include "IWebFiltering.h"
#include "KxCatEngineAgent.h"
#include "KxCategoryTestSupport.h"
#include "LogCapture.h"
#include "ReverseDnsCache.h"
#include "ScopedSingleton.h"
#include "WaitFor.h"

namespace {

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;
typedef KxCategoryAgent::Categories_t Cats;
// The second number tells which stage added the category: 1 master database host, 2 master
// database expression, 3 and 4 the same for real-time updates, 6 custom URL, 7 address check, 10
// multi-term set.
typedef std::vector<std::pair<KX_CATEGORY_NUMBER, std::uint16_t>> NumReasons;
typedef KxQRMSvrIniParameters P;

// Keeps list order and duplicates, so comparing the result also checks sorting and repeated
// entries.
NumReasons Of(const Cats& cats) {
  NumReasons out;
  for (const cKXCategory& c : cats) out.emplace_back(c.getNumber(), c.getReason());
  return out;
}

// The output arguments of one lookup. The flags start false, so a true value in a test was set by
// the lookup itself.
struct Result {
  Cats cats;
  KxUrl embedded;
  bool safe = false, scan = false, override = false;
};

// An agent over a seeded broker, a fake master and real-time-update
// database and a fake forward DNS.
class CategoryChainTest : public ::testing::Test {
 protected:
  // The order matters: roles and categories go into the broker before Connect, and the agent's
  // tables load from it afterwards. Categories missing from these tables are dropped by lookups,
  // so a number a test expects back has to be seeded here.
  CategoryChainTest() {
    P::setSecurityCategoryOverride(false);
    kxtest::RoleBuilder root = m_broker.fx.Root();
    struct Def {
      int number;
      std::uint16_t hierarchy, reputation;
    };
    // Each entry is number, hierarchy, reputation. 10, 40 and 149 share 1 and 40, so their order
    // in a result shows the order of the stages. 65535 on category 30 stands for no reputation,
    // which ends a lookup when a real-time update returns it. 777 and 888 are left out because
    // tests use them as unknown numbers.
    for (Def d : {Def{10, 1, 40}, Def{11, 1, 40}, Def{20, 2, 90}, Def{30, 0, 65535}, Def{31, 0, 50},
                  Def{40, 1, 40}, Def{149, 1, 40}, Def{152, 1, 40}, Def{153, 0, 1}, Def{162, 0, 1},
                  Def{165, 0, 1}, Def{199, 0, 1}}) {
      root.Category(d.number, "cat" + std::to_string(d.number)).CategoryDetails(d.number, d.hierarchy, d.reputation);
    }
    m_broker.fx.Role("Super Administrator").Category(1901, "Custom");
    m_broker.Connect();
    m_agent.GetCatManager().Load();
    m_agent.GetCustomCategories().Load();
    m_agent.GetCustomUrlList().addUrl(KxUrl("http://custom.test"), 3, 1901);
    auto db = std::make_unique<kxcattest::FakeDatabase>();
    // The raw pointer is taken before the move. The agent owns the fake from then on, so m_db is
    // valid only while that database stays installed; m_rtu follows the same rule.
    m_db = db.get();
    KxCategoryAgentTestPeer::SetDatabase(m_agent, std::move(db));
    auto rtu = std::make_unique<kxcattest::FakeDatabase>(KxDatabase::KX_DDB_TYPE_RTXU);
    m_rtu = rtu.get();
    KxCategoryAgentTestPeer::SetSupplemental(m_agent, std::move(rtu));
    // custom.test resolves to a private address, so lookups that reach the address stage add 149
    // to it. The other two names resolve to public addresses and add nothing there.
    m_dns.names = {{"custom.test", "10.1.2.3"}, {"public.test", "8.8.8.8"}, {"proxy.test", "8.8.4.4"}};
  }
  // The parameters and the DNS switch are static and outlive the fixture. Without this reset, an
  // override or a disabled DNS lookup set by one test would leak into the next.
  ~CategoryChainTest() override {
    P::restoreDefaults();
    KxUrl::enableDnsLookup(true);
  }

  // Builds a new URL object and an empty result per call, so nothing carries over between lookups
  // except the state of the agent and the databases.
  Result Lookup(const std::string& url, KX_ROLE_ID role = 0, KxDALTConnection* conn = nullptr) {
    Result r;
    KxUrl u(url);
    m_agent.lookup(u, r.cats, r.embedded, r.safe, r.scan, r.override, role, conn);
    return r;
  }

  // Declaration order is construction order: the reset, broker and DNS fake exist before the agent
  // and outlive it. The slot takes the agent's address, so it has to follow the agent and is
  // released first.
  kxcattest::PlatformReset m_reset;
  kxcattest::Broker m_broker;
  kxcattest::FakeDns m_dns;
  KxCategoryAgent m_agent;
  kxtest::ScopedSingleton<KxCategoryAgent> m_slot{&m_agent};
  kxcattest::FakeDatabase* m_db = nullptr;
  kxcattest::FakeDatabase* m_rtu = nullptr;
};

// Greater reputation, then greater hierarchy, first; equals keep their order.
TEST(CategorySortTest, OrdersStably) {
  struct In {
    KX_CATEGORY_NUMBER number;
    std::uint16_t reputation, hierarchy;
  };
  const In in[] = {{1, 10, 5}, {2, 20, 1}, {3, 10, 5}, {4, 10, 9}, {5, 20, 1}, {6, 0, 0}, {7, 10, 5}};
  KxCategoryAgent::Categories_t cats;
  for (const In& c : in) cats.emplace_back(c.number, 0, nullptr, c.hierarchy, c.reputation);
  KxCategoryAgent::SortCategories(cats);
  std::vector<KX_CATEGORY_NUMBER> order;
  for (const cKXCategory& c : cats) order.push_back(c.getNumber());
  // 2 and 5 lead with reputation 20. Among those with 10, category 4 wins by hierarchy 9, then 1,
  // 3 and 7 keep their input order, and 6 comes last.
  EXPECT_EQ(order, (std::vector<KX_CATEGORY_NUMBER>{2, 5, 4, 1, 3, 7, 6}));
  KxCategoryAgent::Categories_t none;
  KxCategoryAgent::SortCategories(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(CategoryChainTest, CustomHitEndsTheLookupUnlessTheOverrideIsOn) {
  m_db->hosts["custom.test"] = {20, 10};
  m_db->regexes["custom"] = {40};
  Result r = Lookup("http://custom.test/", 3);
  EXPECT_EQ(Of(r.cats), (NumReasons{{1901, 6}}));
  EXPECT_FALSE(r.override);
  // A custom hit that ends the lookup isn't counted, and the database isn't asked. With the
  // override on, the five resulting categories are counted, the custom one among them.
  EXPECT_EQ(m_agent.GetCategoryHits().GetTotal(), 0u);
  EXPECT_EQ(m_db->finds, 0);

  P::setSecurityCategoryOverride(true);
  r = Lookup("http://custom.test/", 3);
  // Custom (no reputation) first, then by reputation; equal ones in stage
  // order: private address, database, expression.
  EXPECT_EQ(Of(r.cats), (NumReasons{{1901, 6}, {20, 1}, {149, 7}, {10, 1}, {40, 2}}));
  EXPECT_TRUE(r.override);
  EXPECT_EQ(m_agent.GetCategoryHits().GetTotal(), 5u);
  P::setSecurityCategoryOverride(false);
  EXPECT_EQ(Of(Lookup("http://custom.test/", 4).cats), (NumReasons{{20, 1}, {149, 7}, {10, 1}, {40, 2}}))
      << "another role: no custom URL";
}

TEST_F(CategoryChainTest, RealTimeUpdates) {
  m_db->hosts["public.test"] = {10};
  m_rtu->hosts["public.test"] = {30};
  Result r = Lookup("http://public.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{30, 3}}));
  EXPECT_EQ(m_db->finds, 0) << "a category without reputation ends the lookup";
  EXPECT_EQ(m_agent.GetCategoryHits().GetTotal(), 1u);

  // Unlike 30, category 31 has a reputation, so the lookup goes on to the master database. Its 50
  // sorts ahead of the 40 of category 10.
  m_rtu->hosts["public.test"] = {31};
  r = Lookup("http://public.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{31, 3}, {10, 1}}));

  // 153 empties the list, custom categories kept under the override
  // included; only the real-time-update expressions remain.
  P::setSecurityCategoryOverride(true);
  // 30 shares the host entry with 153 and is lost with the rest, so the 31 that comes back can
  // only be from the expression.
  m_rtu->hosts["custom.test"] = {153, 30};
  m_rtu->regexes["custom"] = {31};
  r = Lookup("http://custom.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{31, 4}}));

  kxtest::LogCapture cap("FilteringService.Categories.Lookup", LV_DEBUG);
  // 162, 165 and 199 act as signals here and don't appear as categories. 162 in a real-time update
  // is ignored with a log entry, while 165 and 199 from the master database set the safe and scan
  // flags.
  m_rtu->hosts["public.test"] = {162, 31};
  m_db->hosts["public.test"] = {165, 199, 10};
  r = Lookup("http://public.test/");
  EXPECT_TRUE(cap.Has(LV_INFO, "KxCategoryAgent::AddRTUCats: embedded URL categorization ignored."));
  EXPECT_EQ(Of(r.cats), (NumReasons{{31, 3}, {10, 1}}));
  EXPECT_TRUE(r.safe);
  EXPECT_TRUE(r.scan);
}

TEST_F(CategoryChainTest, ExpressionsAndUnknownNumbers) {
  // An unknown number costs only itself: 777 is logged and skipped, and 10 from the same host
  // entry is still added.
  m_db->hosts["public.test"] = {777, 10};
  // From an expression, 199 still sets the scan flag and stays out of the list, but 165 is listed
  // like an ordinary category.
  m_db->regexes["public"] = {199, 165};
  kxtest::LogCapture cap("FilteringService.Categories.Lookup", LV_DEBUG);
  Result r = Lookup("http://public.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{10, 1}, {165, 2}}));
  EXPECT_TRUE(r.scan);
  EXPECT_FALSE(r.safe) << "165 from an expression is a category, not the flag";
  EXPECT_TRUE(cap.Has(LV_WARN, "KxCategoryAgent::LookupDatabase - Category 777"));

  P::setUseRegex(false);
  // The parameter covers both databases. If this real-time expression still ran, 30 would show up
  // in the result.
  m_rtu->regexes["public"] = {30};
  r = Lookup("http://public.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{10, 1}}));
  EXPECT_FALSE(r.scan);

  // The set starts with 1 to show that the call adds to what the caller passes in. Later 777 is
  // left out of the set because it isn't in the category table.
  std::set<KX_CATEGORY_NUMBER> all{1};
  m_agent.getAllRegexCategories(all);
  EXPECT_EQ(all, std::set<KX_CATEGORY_NUMBER>{1}) << "regex off: nothing";
  P::setUseRegex(true);
  m_db->regexes["x"] = {777};
  m_agent.getAllRegexCategories(all);
  EXPECT_EQ(all, (std::set<KX_CATEGORY_NUMBER>{1, 30, 165, 199}));
}

TEST_F(CategoryChainTest, CategoriesOnlyAndTheConnectionStates) {
  // Sorted, 20 with reputation 90 would come before 11 with 40. Getting 11 first proves that the
  // database order is kept.
  m_db->hosts["custom.test"] = {11, 20};
  Cats cats;
  KxUrl url("http://custom.test/");
  m_agent.lookupCategoriesOnly(url, cats, nullptr);
  EXPECT_EQ(Of(cats), (NumReasons{{11, 1}, {20, 1}})) << "no custom URLs, no 149, no sort";

  KxDALTConnection conn;
  // No database entry matches public.test, so no stage ends the lookup early and the connection
  // passes through each of the four states once.
  Lookup("http://public.test/", 0, &conn);
  for (int s : {51, 55, 52, 53}) EXPECT_EQ(conn.m_stateCount[s], 1u) << s;
  EXPECT_EQ(conn.m_lastStateIndex, 53);
  EXPECT_EQ(conn.m_state, "searching for regex in url");
}

TEST_F(CategoryChainTest, SpecialAddresses) {
  // A wanted 0 means that no category applies, which also covers a name that doesn't resolve.
  // LookupPrivateIP then returns false and is expected to agree with checkIpAddress on each row.
  struct Case {
    const char* url;
    KX_CATEGORY_NUMBER want;
  };
  const Case cases[] = {
      {"http://10.1.2.3/", 149},     {"http://172.16.0.1/", 149}, {"http://192.168.1.1/", 149},
      {"http://169.254.1.1/", 149},  {"http://127.0.0.1/", 149},  {"http://224.0.0.1/", 149},
      {"http://[fc00::1]/", 149},    {"http://[fe80::1]/", 149},  {"http://[ff02::1]/", 149},
      {"http://[2001:db8::]/", 149}, {"http://0.0.0.0/", 152},    {"http://[::]/", 152},
      {"http://8.8.8.8/", 0},        {"http://unresolved.example.test/", 0},
  };
  for (const Case& c : cases) {
    KxUrl url(c.url);
    url.normalizeHostname();
    EXPECT_EQ(KxCategoryAgent::checkIpAddress(url), c.want) << c.url;
    Cats cats;
    EXPECT_EQ(m_agent.LookupPrivateIP(url, cats), c.want != 0) << c.url;
    if (c.want) {
      EXPECT_EQ(Of(cats), (NumReasons{{c.want, 7}})) << c.url;
    }
  }
}

TEST_F(CategoryChainTest, ReverseDnsNameOfANumericHost) {
  std::string name;
  // The name depends on the machine running the test, so without one there is nothing to check and
  // the test is skipped.
  if (!ReverseDnsCache::Itself().GetHostname("127.0.0.1", name) || name.empty())
    GTEST_SKIP() << "the resolver gives no name for 127.0.0.1";
  // The custom URL is stored under the host name while the request uses the number, so they can
  // match only through the reverse lookup.
  m_agent.GetCustomUrlList().addUrl(KxUrl("http://" + name + "/"), 3, 1901);
  EXPECT_EQ(Of(Lookup("http://127.0.0.1/", 3).cats), (NumReasons{{149, 7}})) << "ReverseDNS off";
  P::setReverseDNS(true);
  EXPECT_EQ(Of(Lookup("http://127.0.0.1/", 3).cats), (NumReasons{{1901, 6}}));
  // With the override on, the custom hit no longer ends the lookup and the address stage runs.
  // Since forward lookups are off, the name has no address, and that must not be taken for
  // 0.0.0.0.
  P::setSecurityCategoryOverride(true);
  KxUrl::enableDnsLookup(false);
  EXPECT_EQ(Of(Lookup("http://127.0.0.1/", 3).cats), (NumReasons{{1901, 6}})) << "unresolved name: no 152";
}

TEST_F(CategoryChainTest, EmbeddedUrls) {
  KxEmbeddedUrl::IpToPatternIndexList_t ips;
  KxEmbeddedUrl::DomainToPatternIndexList_t domains{{"proxy.test", 1}};
  KxEmbeddedUrl::PatternIndexToPatternList_t patterns{{1, KxEmbeddedUrl::UrlPattern("u=([^&]*)", 1)}};
  m_agent.m_embeddedUrl.SetConfig(ips, domains, patterns);
  // 162 on the outer host is what hands categorization to the embedded URL. When that URL has
  // categories, they replace the 10 listed here.
  m_db->hosts["proxy.test"] = {162, 165, 10};
  m_db->hosts["inner.test"] = {20};
  m_rtu->hosts["inner.test"] = {165};
  Result r = Lookup("http://proxy.test/?u=inner.test/x");
  EXPECT_EQ(Of(r.cats), (NumReasons{{20, 1}}));
  EXPECT_EQ(r.embedded.getUnescapedUrl(), "http://inner.test/x");
  EXPECT_TRUE(r.safe) << "from the embedded URL's real-time update";

  r = Lookup("http://proxy.test/?u=empty.test/");
  EXPECT_EQ(Of(r.cats), (NumReasons{{10, 1}})) << "no categories of its own: the request's stay";
  EXPECT_FALSE(r.safe) << "only the embedded URL's real-time update counts";

  Cats cats;
  KxUrl url("http://proxy.test/?u=inner.test/x");
  m_agent.lookupCategoriesOnly(url, cats, nullptr);
  EXPECT_EQ(Of(cats), (NumReasons{{20, 1}}));

  // Turning the cache off turns the embedded step off too. The outer host then keeps its own 10,
  // and its own 165 from the master database sets the safe flag, which it didn't do above.
  m_agent.GetEmbeddedUrlCache().SetEnabled(false);
  r = Lookup("http://proxy.test/?u=inner.test/x");
  EXPECT_EQ(Of(r.cats), (NumReasons{{10, 1}}));
  EXPECT_TRUE(r.safe);
}

TEST_F(CategoryChainTest, MultiTermStage) {
  kxtest::LogCapture cap("FilteringService.Categories.Lookup", LV_DEBUG);
  KxMTU::mtuTerm_t t;
  t.str = "poker";
  t.weight = 1;
  t.target = KxMTU::TARGET_FULL_URL;
  // Both sets hold the same term and fire on the same URL; they differ in whether the category
  // table knows their number. The return value therefore reports a match, not an added category.
  KxMTU::mtuSet_t known{10, 0, {t}}, unknown{888, 0, {t}};
  KxMTU::mtuSets_t sets{unknown};
  m_agent.SetMTUData(sets);
  Cats cats;
  EXPECT_TRUE(m_agent.LookupMTU(KxUrl("http://a.test/poker"), cats)) << "fired, though nothing was added";
  EXPECT_TRUE(cats.empty());
  sets = {known};
  m_agent.SetMTUData(sets);
  EXPECT_TRUE(m_agent.LookupMTU(KxUrl("http://a.test/poker"), cats));
  EXPECT_EQ(Of(cats), (NumReasons{{10, 10}}));
  P::setMTULookupEnabled(false);
  EXPECT_FALSE(m_agent.LookupMTU(KxUrl("http://a.test/poker"), cats));
  EXPECT_TRUE(cap.Has(LV_DEBUG, "KxCategoryAgent::LookupMTU: lookup disabled via ini param"));
}

TEST_F(CategoryChainTest, CategoryServicesOfTheAgent) {
  Cats list{cKXCategory(5, 0, nullptr, 0, 0)};
  m_agent.getCategoryList(list);
  // The list is appended to, not replaced: 1 entry already present + 12 main + 1 custom = 14, with
  // the custom one last.
  EXPECT_EQ(list.size(), 14u) << "5, twelve main categories, one custom";
  EXPECT_EQ(list.back().getNumber(), 1901);
  EXPECT_EQ(m_agent.createCategory(1901, 6).getReason(), 6);
  EXPECT_THROW(m_agent.createCategory(1999, 0), KxException) << "custom range, not in the table";
  Cats ipCats;
  std::vector<KX_CATEGORY_NUMBER> unresolved;
  m_agent.getCategoriesForIp(KxUrl("http://8.8.8.8/"), ipCats, unresolved);
  EXPECT_TRUE(ipCats.empty());
}

// Lookups on several threads while every table they read is replaced.
TEST_F(CategoryChainTest, LookupsRunWhileTheTablesAreReplaced) {
  // The fake's host map is filled before the threads start and isn't changed while they run; only
  // the agent's own tables are replaced.
  m_db->hosts["proxy.test"] = {162, 10};
  m_db->hosts["inner.test"] = {20};
  m_agent.GetCustomUrlList().addUrl(KxUrl("http://recat.test/"), 3, 1901);
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        for (const char* u : {"http://proxy.test/?u=inner.test/", "http://recat.test/x", "http://custom.test/"}) {
          Result r;
          KxUrl url(u);
          m_agent.lookup(url, r.cats, r.embedded, r.safe, r.scan, r.override, 0, nullptr);
          m_agent.LookupMTU(url, r.cats);
        }
        ++lookups;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    m_agent.GetCatManager().Load();
    m_agent.GetCustomCategories().Load();
    m_agent.GetCustomUrlList().Load();
    KxMTU::mtuTerm_t t;
    t.str = "inner";
    t.weight = 1;
    t.target = KxMTU::TARGET_FULL_URL;
    KxMTU::mtuSets_t sets{KxMTU::mtuSet_t{11, 0, {t}}};
    m_agent.SetMTUData(sets);
    KxEmbeddedUrl::IpToPatternIndexList_t ips;
    KxEmbeddedUrl::DomainToPatternIndexList_t domains{{"proxy.test", 1}};
    KxEmbeddedUrl::PatternIndexToPatternList_t patterns{{1, KxEmbeddedUrl::UrlPattern("u=([^&]*)", 1)}};
    m_agent.m_embeddedUrl.SetConfig(ips, domains, patterns);
  }
  // The twenty rounds may finish before the workers have done much, so this waits for more than
  // ten full passes over the three URLs.
  kxtest::WaitFor([&] { return lookups > 10; });
  // The workers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(lookups.load(), 0);
}

// Follows a commit from the broker to a lookup result. Registration comes first so that the
// commits are reported to the three tables, and each change is polled for after the flush instead
// of being expected at once.
TEST_F(CategoryChainTest, BrokerChangesReachTheLookup) {
  m_agent.GetCustomUrlList().RegisterForUpdate();
  m_agent.GetCatManager().RegisterForUpdate();
  m_agent.GetCustomCategories().RegisterForUpdate();
  m_broker.fx.Commit([](kstr::PolicyBroker::IView& v) {
    using namespace kstr::PolicyBroker::MXE;
    kstr::refcnt_ptr<IRole> root = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    // Takes the first sub-role and its first category, which are the Super Administrator role and
    // category 1901 seeded by the fixture.
    kstr::refcnt_ptr<IRole> sa = root->GetSubRoles()->GetIterator().Current();
    kstr::refcnt_ptr<ICategory> custom = sa->GetCategories()->GetIterator().Current();
    AddRecategorizedUrl(*sa, custom.get())->AddUrl("http://recat.test/");
  });
  m_broker.agent->GetWorkspace()->FlushNotifications();
  EXPECT_TRUE(kxtest::WaitFor([&] { return !Lookup("http://recat.test/page").cats.empty(); }));
  EXPECT_EQ(Of(Lookup("http://recat.test/page").cats), (NumReasons{{1901, 6}}));

  m_broker.fx.Commit([](kstr::PolicyBroker::IView& v) {
    using namespace kstr::PolicyBroker::MXE;
    kstr::refcnt_ptr<IRole> root = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    root->AddCategory(nullptr, kstr::LocString(kstr::LangID(), "New"), 12);
    root->GetSubRoles()->GetIterator().Current()->AddCategory(nullptr, kstr::LocString(kstr::LangID(), "Mine2"),
                                                              1902);
  });
  m_broker.agent->GetWorkspace()->FlushNotifications();
  // createCategory throws for a number missing from the tables. Turning that into false lets
  // WaitFor poll until 12, added to the root role, and 1902, added to the sub-role, have both
  // arrived.
  auto known = [&](KX_CATEGORY_NUMBER n) {
    try {
      m_agent.createCategory(n, 0);
      return true;
    } catch (const KxException&) {
      return false;
    }
  };
  EXPECT_TRUE(kxtest::WaitFor([&] { return known(12) && known(1902); }));
  m_agent.GetCustomUrlList().DeregisterForUpdate();
  m_agent.GetCatManager().DeregisterForUpdate();
  m_agent.GetCustomCategories().DeregisterForUpdate();
}

}  // namespace

// A file from the database builder, loaded through the factory: the section
// loaders reach the agent, and the chain uses the loaded database.
#include "KxDatabaseForTests.h"
#include "KxDbByteWriter.h"
#include "TempCwd.h"

namespace {

// Nothing is configured through setters here: the embedded URL patterns and the multi-term set
// come from sections of the file. The file is written to a temporary working directory, loaded,
// and the resulting database is then installed in the agent by hand.
TEST(CategoryAgentRealDatabase, LoadedSectionsServeTheChain) {
  kxcattest::PlatformReset reset;
  kxtest::TempCwd cwd;
  kxcattest::Broker broker;
  kxtest::RoleBuilder root = broker.fx.Root();
  for (int n : {10, 11, 20, 162}) root.Category(n, "cat" + std::to_string(n));
  broker.Connect();
  kxcattest::FakeDns dns;
  kxdbtest::Agents agents;
  agents.category.GetCatManager().Load();

  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = 5;
  b.SetInfo(info);
  b.AddSite(kxdbtest::SimpleSite({"proxy.test"}, {}, {162, 10}));
  b.AddSite(kxdbtest::SimpleSite({"inner.test"}, {}, {20}));
  kxdbgen::KxDbByteWriter eu;
  const std::string pattern = "u=([^&]*)";
  // One pattern with index 7, its text preceded by a 16-bit length.
  eu.U32(1), eu.U32(7), eu.U16(static_cast<std::uint16_t>(pattern.size())), eu.Raw(pattern), eu.U16(1);
  eu.U32(0);  // address lists
  eu.U32(0);  // names
  // 7 refers back to the pattern above, and 10 is the byte length of proxy.test. Both have to
  // change along with what they describe, or the section no longer reads back correctly.
  eu.U32(1), eu.U32(7), eu.U32(1), eu.Compact(10), eu.Raw("proxy.test");
  eu.U32(0);  // IPv6 lists
  b.AddSection(308, eu.Bytes());
  kxdbgen::KxDbByteWriter mtu;
  mtu.U32(1), mtu.U16(11), mtu.U16(0), mtu.Compact(1);
  mtu.Compact(5), mtu.Raw("poker"), mtu.U8(0), mtu.U16(1), mtu.U8(2);
  b.AddSection(304, mtu.Bytes());
  b.Write("full.db", false);

  KxDBSaver saver;
  kxdbtest::Loaded l = kxdbtest::LoadDb("full.db", saver);
  ASSERT_TRUE(l.db);
  // The counts show that loading the file alone delivered both sections to the agent, before the
  // database is installed.
  EXPECT_EQ(agents.category.m_embeddedUrl.GetConfigCount(), 1u);
  EXPECT_EQ(agents.category.GetMTU().GetLoadCount(), 1u);
  KxCategoryAgentTestPeer::SetDatabase(agents.category, std::move(l.db));

  Result r;
  KxUrl url("http://proxy.test/?u=inner.test/page");
  agents.category.lookup(url, r.cats, r.embedded, r.safe, r.scan, r.override, 0, nullptr);
  EXPECT_EQ(r.embedded.getUnescapedUrl(), "http://inner.test/page");
  EXPECT_EQ(Of(r.cats), (NumReasons{{20, 1}}));

  Cats cats;
  // The URL has a capital P while the stored term is lower case, so this match also shows that
  // case is ignored.
  EXPECT_TRUE(agents.category.LookupMTU(KxUrl("http://a.test/Poker"), cats));
  EXPECT_EQ(Of(cats), (NumReasons{{11, 10}}));
  // The returned database is destroyed at the end of this statement. Left installed, it would live
  // as long as agents, which is declared before saver and so outlives it.
  KxCategoryAgentTestPeer::SetDatabase(agents.category, nullptr);
}

}  // namespace
