/*
 * Exercises rule selection, completion of the found text and host resolution by running Extract
 * against a fake resolver that knows inner.test. Results are checked on the output URL and,
 * through inspection, on the counters. SetConfig does not reset the counters, so they add up
 * within a test; each test starts from zero because gtest builds a new fixture for it.
 */
#include "KxEmbeddedUrl.h"

#include <gtest/gtest.h>

#include "InspectionProbe.h"
#include "KxCategoryTestSupport.h"
#include "KxEmbeddedUrlCache.h"
#include "KxUrl.h"

namespace {

typedef KxEmbeddedUrl E;

std::string Value(const std::string& key) { return kxcattest::Inspected("FilteringService.Categories.EmbeddedUrl", key); }

class EmbeddedUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dns.names["inner.test"] = "203.0.113.9";
  }
  // Takes the lists by value because SetConfig wants non-const references, which the braced lists
  // in the tests could not bind to.
  void Config(E::IpToPatternIndexList_t ips, E::DomainToPatternIndexList_t domains,
              E::PatternIndexToPatternList_t patterns) {
    m_embedded.SetConfig(ips, domains, patterns);
  }
  // The request URL with a resolved address.
  static KxUrl Request(const std::string& text, const std::string& address = "") {
    KxUrl url(text);
    if (!address.empty()) url.setIpAddress(KxInetAddress(address));
    return url;
  }
  // Declared first, so it is built before m_embedded registers itself and destroyed after
  // m_embedded has withdrawn.
  kxcattest::PlatformReset m_reset;
  kxcattest::FakeDns m_dns;
  KxEmbeddedUrlCache m_cache;
  E m_embedded;
};

TEST_F(EmbeddedUrlTest, NoRulesCountsOnlyTheRequest) {
  KxUrl out;
  EXPECT_FALSE(m_embedded.Extract(Request("http://a.test/x"), out, m_cache, nullptr));
  EXPECT_EQ(Value("requestCount"), "1");
  for (const char* k : {"matchIpCount", "matchDomainCount", "matchRegExCount", "matchUrlCount", "dnsCount"})
    EXPECT_EQ(Value(k), "0") << k;
  // Pins the order of the reported keys as well as their names.
  const auto values = kxtest::Inspect("FilteringService.Categories.EmbeddedUrl");
  std::vector<std::string> keys;
  for (const auto& kv : values) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestCount", "matchIpCount", "matchDomainCount", "matchRegExCount",
                                            "matchUrlCount", "dnsCount", "patterns", "ipAddresses", "domains"}));
  EXPECT_EQ(Value("patterns"), "<none>");
  EXPECT_EQ(Value("domains"), "<none>");
}

// The address names rule 1 twice, the host names rule 2, rule 2 has two patterns, and rule 3 has
// one that cannot compile.
TEST_F(EmbeddedUrlTest, AddressRulesPreemptHostRules) {
  Config({{KxInetAddress("198.51.100.1"), 1}, {KxInetAddress("198.51.100.1"), 1}},
         {{"proxy.test", 2}},
         {{1, E::UrlPattern("u=([^&]*)", 1)}, {2, E::UrlPattern("v=([^&]*)", 1)}, {2, E::UrlPattern("x", 0)},
          {3, E::UrlPattern("(", 0)}});
  KxUrl out;
  // The address's rule does not match: the host rule is not tried.
  EXPECT_FALSE(m_embedded.Extract(Request("http://proxy.test/?v=inner.test", "198.51.100.1"), out, m_cache, nullptr));
  EXPECT_EQ(Value("matchIpCount"), "2") << "two entries of one id: tried once, counted twice";
  EXPECT_EQ(Value("matchRegExCount"), "1");
  EXPECT_EQ(Value("matchDomainCount"), "0");
  // With the address's rule off, the host's (first pattern of id 2) is used.
  m_cache.SetDisabledRules({1});
  // Switching rule 1 off leaves no address candidate, so the host map is searched for the first
  // time and matchDomainCount goes from 0 to 1.
  ASSERT_TRUE(m_embedded.Extract(Request("http://proxy.test/?v=inner.test/p", "198.51.100.1"), out, m_cache, nullptr));
  EXPECT_EQ(out.getUnescapedUrl(), "http://inner.test/p");
  EXPECT_EQ(out.getIpAddressReference().ToString(), "203.0.113.9");
  EXPECT_EQ(Value("matchDomainCount"), "1");
  EXPECT_EQ(Value("dnsCount"), "1");
  EXPECT_EQ(Value("patterns"), "ID 1 - u=([^&]*)\nID 2 - v=([^&]*)") << "id 3 did not compile";
}

TEST_F(EmbeddedUrlTest, RuleIdWithoutACompiledRuleIsPassedOver) {
  Config({}, {{"a.test", 3}, {"a.test", 4}}, {{3, E::UrlPattern("(", 0)}, {4, E::UrlPattern("q=(.*)", 1)}});
  KxUrl out;
  ASSERT_TRUE(m_embedded.Extract(Request("http://a.test/?q=inner.test"), out, m_cache, nullptr));
  // Id 3 is a candidate too, but it is dropped before the counter is raised, so only id 4 counts.
  EXPECT_EQ(Value("matchRegExCount"), "1");
}

TEST_F(EmbeddedUrlTest, CompletionOfTheFoundText) {
  Config({}, {{"a.test", 1}}, {{1, E::UrlPattern("q=(.*)$", 1)}});
  struct Case {
    const char* query;
    const char* want;
  };
  // In order: no scheme, a single leading slash, a complete URL, and a "://" further inside, which
  // is enough to keep the text as it stands.
  const Case cases[] = {
      {"inner.test/p", "http://inner.test/p"},
      {"/inner.test/p", "http://inner.test/p"},
      {"https://inner.test/", "https://inner.test/"},
      {"x?next=ftp://inner.test/", "x?next=ftp://inner.test/"},
  };
  for (const Case& c : cases) {
    KxUrl out;
    ASSERT_TRUE(m_embedded.Extract(Request(std::string("http://a.test/?q=") + c.query), out, m_cache, nullptr))
        << c.query;
    EXPECT_EQ(out.getEscapedUrl(), c.want) << c.query;
  }
  Config({}, {{"a.test", 1}}, {{1, E::UrlPattern("q=(//h)", 1)}});
  KxUrl out;
  ASSERT_TRUE(m_embedded.Extract(Request("http://a.test/?q=//h"), out, m_cache, nullptr));
  // "http:/" in front of "//h" gives three slashes, as only a single leading slash is allowed for.
  EXPECT_EQ(out.getEscapedUrl().substr(0, 8), "http:///");
  // The optional group matches nothing, so the found text is empty, yet the search succeeds and
  // Extract returns true.
  Config({}, {{"a.test", 1}}, {{1, E::UrlPattern("q=(z)?", 1)}});
  ASSERT_TRUE(m_embedded.Extract(Request("http://a.test/?q="), out, m_cache, nullptr));
  EXPECT_EQ(out.getEscapedUrl(), "http://") << "a sub-expression that took no part";
}

TEST_F(EmbeddedUrlTest, UnresolvedHostStillSucceedsAndTheConnectionIsTimed) {
  Config({}, {{"a.test", 1}}, {{1, E::UrlPattern("q=(.*)", 1)}});
  KxUrl out;
  KxDALTConnection conn;
  ASSERT_TRUE(m_embedded.Extract(Request("http://a.test/?q=nothing.invalid"), out, m_cache, &conn));
  EXPECT_TRUE(out.getIpAddressReference().IsAnyAddress());
  // The count rises although the address is empty: it follows the resolver call's success, not a
  // usable address.
  EXPECT_EQ(Value("dnsCount"), "1");
  // One resolution makes one dns_e_Lookup and one dns_e_Complete call on the connection, hence a
  // single entry in each state.
  EXPECT_EQ(conn.m_stateCount[9], 1u);
  EXPECT_EQ(conn.m_stateCount[10], 1u);
  EXPECT_EQ(conn.m_state, "completed dns lookup on embedded URL");
}

}  // namespace
