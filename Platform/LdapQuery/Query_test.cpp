/*
 * Tests the libldap query against a slapd server that one suite shares, and the item and DN
 * helpers without any server. MakeQuery goes through Query::Create with no factory set here, so
 * the library query runs. Each server test builds its own query, binds, and checks the outcome or
 * the flat item list, often with ValuesOf. Tests that add an entry, stop the server or replace the
 * global CA file rely on their last step, or on the next SetUp, to restore what the others need.
 */
#include "Query.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <memory>

#include "DirectoryFixture.h"
#include "PortReservation.h"
#include "SlapdServer.h"

namespace {

using kstr::AuthHelper::Credentials;
using kstr::AuthHelper::GenericLDAPSourceInfo;
using kstr::AuthHelper::LDAPConnection;
using kstr::AuthHelper::Query;
using kstr::AuthHelper::QueryException;
using kstr::AuthHelper::stringlist_t;

kstr::Password Secret(const std::string& text) {
  kstr::Password p;
  for (char c : text) p.append(c);
  return p;
}

kstr::owning_ptr<Query> MakeQuery(const std::string& host, unsigned short port, const std::string& user,
                                  const std::string& password, bool ssl = false) {
  const LDAPConnection con(host, port, "", Credentials(user, Secret(password)), ssl);
  return Query::Create(GenericLDAPSourceInfo(0, con, "", "", ""));
}

// The values of `name` in the items of a search.
std::vector<std::string> ValuesOf(const stringlist_t& items, const std::string& name) {
  std::vector<std::string> out;
  // Set while the items belong to the named attribute, so values from several entries are
  // gathered. The markers stay on, for the tests to check them.
  bool in = false;
  for (const std::string& item : items) {
    if (Query::IsAttribute(item)) {
      in = Query::GetValue(item) == name;
    } else if (in) {
      out.push_back(item);
    }
  }
  return out;
}

class QuerySlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves s_slapd null; SetUp then skips each test with the reason.
    if (!kxtest::SlapdServer::Unavailable().empty()) return;
    s_slapd = new kxtest::SlapdServer;
    if (!s_slapd->Start(kxtest::GenerateDirectoryLdif(30, 8, 1))) {
      ADD_FAILURE() << s_slapd->Error();
    }
  }
  static void TearDownTestSuite() {
    delete s_slapd;
    s_slapd = nullptr;
  }
  // Runs before each test, so the CA file that LdapsVerifiesTheServer leaves behind in the global
  // options is put right again.
  void SetUp() override {
    const std::string why = kxtest::SlapdServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s_slapd && s_slapd->Running());
    // Trust set in libldap's own (global) configuration.
    ASSERT_EQ(LDAP_OPT_SUCCESS,
              ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, s_slapd->Ca().CaCertFile().c_str()));
  }
  static kstr::owning_ptr<Query> Admin() {
    return MakeQuery("127.0.0.1", s_slapd->Port(), kxtest::kFixtureAdminDn, kxtest::kFixturePassword);
  }
  static kxtest::SlapdServer* s_slapd;
};

kxtest::SlapdServer* QuerySlapdTest::s_slapd = nullptr;

TEST_F(QuerySlapdTest, BindOutcomes) {
  auto query = Admin();
  EXPECT_FALSE(query->m_bConnected);
  EXPECT_TRUE(query->Connect());
  EXPECT_TRUE(query->m_bConnected);
  EXPECT_TRUE(query->Connect());  // already bound: no second bind
  query->Disconnect();
  EXPECT_FALSE(query->m_bConnected);

  // An empty name and password make an anonymous bind, which this server is expected to accept.
  auto anonymous = MakeQuery("127.0.0.1", s_slapd->Port(), "", "");
  EXPECT_TRUE(anonymous->Connect());

  auto wrong = MakeQuery("127.0.0.1", s_slapd->Port(), kxtest::kFixtureAdminDn, "wrong");
  try {
    wrong->Connect();
    ADD_FAILURE() << "bind with a wrong password succeeded";
  } catch (const QueryException& e) {
    // Throw maps LDAP result 49, invalid credentials, to AuthFailed.
    EXPECT_EQ(QueryException::AuthFailed, e.DoGetType());
    EXPECT_EQ(49, e.DoGetCode());
  }
  EXPECT_FALSE(wrong->m_bConnected);

  const kxtest::PortReservation closedPort;  // bound, never listening: stays closed
  auto closed = MakeQuery("127.0.0.1", closedPort.Port(), kxtest::kFixtureAdminDn, "x");
  try {
    closed->Connect();
    ADD_FAILURE() << "bind to a closed port succeeded";
  } catch (const QueryException& e) {
    EXPECT_EQ(QueryException::ServerIsDown, e.DoGetType());
    // libldap's own code is negative here; Throw replaces it with 81.
    EXPECT_EQ(81, e.DoGetCode());
  }
}

TEST_F(QuerySlapdTest, ItemsAndMarkers) {
  auto query = Admin();
  query->Connect();
  query->m_eLevel = Query::eSubtree;
  stringlist_t items;
  const long n = query->DoSearch(kxtest::kFixtureSuffix, {"objectGUID", "description", "displayName", "sAMAccountName"},
                                 "(sAMAccountName=user0)", 30, items, nullptr);
  ASSERT_EQ(1, n);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(Query::IsAttribute(items[0]));
  EXPECT_EQ("dn", Query::GetValue(items[0]));
  const auto guid = ValuesOf(items, "objectGUID");
  ASSERT_EQ(1u, guid.size());
  // A 3-byte marker and the 16 raw bytes of the GUID.
  EXPECT_EQ(19u, guid[0].size());
  EXPECT_TRUE(Query::IsValueUnicode(guid[0]));
  const auto description = ValuesOf(items, "description");
  ASSERT_EQ(1u, description.size());
  // The line feed alone makes this value need the Unicode marker.
  EXPECT_TRUE(Query::IsValueUnicode(description[0]));
  EXPECT_EQ("line one\nline two", Query::GetValue(description[0]));
  const auto display = ValuesOf(items, "displayName");
  ASSERT_EQ(1u, display.size());
  // The é is two UTF-8 bytes above 0x7F.
  EXPECT_TRUE(Query::IsValueUnicode(display[0]));
  EXPECT_EQ("José", Query::GetValue(display[0]));
  const auto name = ValuesOf(items, "sAMAccountName");
  ASSERT_EQ(1u, name.size());
  EXPECT_FALSE(Query::IsValueUnicode(name[0]));
  EXPECT_EQ("user0", Query::GetValue(name[0]));
}

TEST_F(QuerySlapdTest, ScopesLimitsAndPaging) {
  auto query = Admin();
  query->Connect();
  // The base is an organisational unit, not a user, so eBase finds 0. Its 10 users lie directly
  // below it, so eSubtree finds no more than eOneLevel; the filter leaves the 4 groups out.
  struct Case {
    Query::QueryLevel level;
    long expected;
  };
  // ou=Sales holds users 0, 3, ... 27 (10) and groups 1, 3, 5, 7 (4).
  for (const Case& c : {Case{Query::eBase, 0}, Case{Query::eOneLevel, 10}, Case{Query::eSubtree, 10}}) {
    query->m_eLevel = c.level;
    stringlist_t items;
    EXPECT_EQ(c.expected, query->DoSearch(std::string("ou=Sales,") + kxtest::kFixtureSuffix, {"cn"},
                                          "(objectClass=user)", items, nullptr))
        << c.level;
  }
  query->m_eLevel = Query::eSubtree;
  stringlist_t limited;
  // All 30 users match; the limit of 5 ends the search with a size-limit result, which Search
  // returns as 5 entries and not as an error.
  EXPECT_EQ(5, query->DoSearch(kxtest::kFixtureSuffix, {"cn"}, "(objectClass=user)", 30, 5, limited));
  struct Counter : kstr::AuthHelper::QueryCallback {
    bool Notify(stringlist_t& entries) override {
      ++calls;
      items += entries.size();
      // Emptying the list after each page must not change the returned count, which is why the
      // call below still expects 30.
      entries.clear();
      return true;
    }
    int calls = 0;
    std::size_t items = 0;
  } counter;
  stringlist_t streamed;
  EXPECT_EQ(30, query->DoSearch(kxtest::kFixtureSuffix, {"cn"}, "(objectClass=user)", 30, streamed, &counter));
  // 30 entries fit in one page of 500, so a single call is enough.
  EXPECT_GE(counter.calls, 1);
  // Each user gives 4 items: the dn name, the DN, the cn name and one cn value; 30 times 4 is 120.
  EXPECT_EQ(30u * 4u, counter.items);
  stringlist_t missing;
  try {
    query->DoSearch(std::string("ou=Nowhere,") + kxtest::kFixtureSuffix, {"cn"}, "(objectClass=*)", 30, missing,
                    nullptr);
    ADD_FAILURE() << "search of a missing base succeeded";
  } catch (const QueryException& e) {
    EXPECT_EQ(32, e.DoGetCode());
  }
}

TEST_F(QuerySlapdTest, LdapsVerifiesTheServer) {
  auto good = MakeQuery("127.0.0.1", s_slapd->TlsPort(), kxtest::kFixtureAdminDn, kxtest::kFixturePassword, true);
  EXPECT_TRUE(good->Connect());
  kxtest::TestCa other;
  // Changes the global option only; the next handle copies it in Connect, so this query trusts a
  // CA that did not sign the server's certificate.
  ASSERT_EQ(LDAP_OPT_SUCCESS, ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, other.CaCertFile().c_str()));
  auto bad = MakeQuery("127.0.0.1", s_slapd->TlsPort(), kxtest::kFixtureAdminDn, kxtest::kFixturePassword, true);
  try {
    bad->Connect();
    ADD_FAILURE() << "a server certificate from another CA was accepted";
  } catch (const QueryException& e) {
    // The handshake fails before any credentials are sent, so this must not look like a wrong
    // password.
    EXPECT_NE(QueryException::AuthFailed, e.DoGetType());
  }
  EXPECT_FALSE(bad->m_bConnected);
}

TEST_F(QuerySlapdTest, ModifiedEntriesAreFound) {
  const std::string dn = std::string("cn=added,cn=Users,") + kxtest::kFixtureSuffix;
  ASSERT_TRUE(s_slapd->Modify("dn: " + dn + "\nchangetype: add\nobjectClass: user\ncn: added\nsn: Added\n"));
  auto query = Admin();
  query->Connect();
  query->m_eLevel = Query::eBase;
  stringlist_t items;
  EXPECT_EQ(1, query->DoSearchSimple(dn, {"sn"}, "(objectClass=*)", items));
  EXPECT_EQ(std::vector<std::string>{Query::MarkUnicode("Added", false)}, ValuesOf(items, "sn"));
  // Removed again because a 31st user would upset the count of 30 in ScopesLimitsAndPaging if that
  // ran later.
  EXPECT_TRUE(s_slapd->Modify("dn: " + dn + "\nchangetype: delete\n"));
}

TEST_F(QuerySlapdTest, ServerStoppedDuringSearchGives81) {
  auto query = Admin();
  query->Connect();
  // The query still counts itself as bound, so the search itself has to discover the loss.
  s_slapd->Stop();
  stringlist_t items;
  try {
    query->DoSearch(kxtest::kFixtureSuffix, {"cn"}, "(objectClass=*)", 30, items, nullptr);
    ADD_FAILURE() << "search against a stopped server succeeded";
  } catch (const QueryException& e) {
    EXPECT_EQ(81, e.DoGetCode());
  }
  // The other tests share this server and need it running.
  ASSERT_TRUE(s_slapd->Restart()) << s_slapd->Error();
}

// Connect is never called: both DN functions only parse text, so a default connection is enough.
TEST(QueryItemsTest, DnUtilitiesAndMarkers) {
  const LDAPConnection con;
  auto query = Query::Create(GenericLDAPSourceInfo(0, con, "", "", ""));
  kstr::AuthHelper::Utf8StringVector_t parts;
  query->ExplodeContext("OU=Sales,DC=a,DC=b", parts);
  EXPECT_EQ((kstr::AuthHelper::Utf8StringVector_t{"OU=Sales", "DC=a", "DC=b"}), parts);
  query->ExplodeContext("not a dn", parts);
  EXPECT_TRUE(parts.empty());
  std::string normal;
  query->NormalizeContext("OU = Sales , DC=a", normal);
  EXPECT_EQ("OU=Sales,DC=a", normal);

  struct Case {
    std::string value;
    bool safe;
  };
  // A colon or '<' matters only in first place, so "a:b<c" passes and ":x" does not. The NUL case
  // needs an explicit length, as a plain literal would end at the NUL.
  const Case cases[] = {{"plain", true},       {"", true},      {"a:b<c", true},
                        {" lead", false},      {":x", false},   {"<x", false},
                        {"a\nb", false},       {"a\rb", false}, {std::string("a\0b", 3), false},
                        {"Jos\xC3\xA9", false}};
  for (const Case& c : cases) EXPECT_EQ(c.safe, Query::IsSafeString(c.value)) << c.value;
  const std::string marked = Query::MarkUnicode(std::string(16, '\xFF'), true);
  EXPECT_EQ(19u, marked.size());
  EXPECT_TRUE(Query::IsValueUnicode(marked));
  EXPECT_FALSE(Query::IsAttribute(marked));
  EXPECT_FALSE(Query::IsValueUnicode(Query::MarkUnicode("x", false)));
  EXPECT_EQ("x", Query::GetValue(Query::MarkUnicode("x", false)));
  EXPECT_TRUE(Query::IsAttribute(Query::MarkAttribute("cn")));
}

}  // namespace
