/*
 * Tests the LDAP wrapper against two kinds of server: a scripted FakeDirectory, which records the
 * binds and searches sent to it, and a real slapd process shared by the whole suite. The fixture
 * holds the forest, LDAP settings and server record from which a wrapper is built; a test fills
 * these in first, then constructs the wrapper, connects and searches. Results are judged by the
 * returned status and also by captured log lines and event records, so message texts and event ids
 * are part of the tested behaviour. The DN utilities need neither server nor fixture and are
 * tested on their own at the end.
 */
#include "KxDASLDAPWrapper.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <thread>

#include "DirectoryFixture.h"
#include "EventLogCapture.h"
#include "FakeQuery.h"
#include "PortReservation.h"
#include "KxDASLDAPForest.h"
#include "DirsyncTestLog.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "SlapdServer.h"

namespace {

using kstr::AuthHelper::Query;
using kstr::AuthHelper::QueryException;

// FakeDirectory scripts are looked up by base, filter and level, so the wrapper has to send this
// text unchanged when the caller passes no filter of its own.
const char* const kUserFilter = "(&(objectCategory=person)(objectclass=user))";
const char* const kGroupFilter = "(&(objectCategory=group)(objectclass=group))";

// Keeps insertion order and duplicates, so a comparison with an expected list also catches a pair
// reported twice or out of order, which a map would hide.
struct Pairs : KxStringMapResource {
  void Insert(const std::string& key, const std::string& value) override { pairs.emplace_back(key, value); }
  std::vector<std::pair<std::string, std::string>> pairs;
};

class KxDASLDAPWrapperTest : public ::testing::Test {
 protected:
  // Starting slapd is slow, so one server serves the suite and the tests just read from it. When
  // slapd is unavailable the pointer stays null. After a failed start the object is kept, which is
  // why a non-null pointer alone does not mean a running server.
  static void SetUpTestSuite() {
    if (!kxtest::SlapdServer::Unavailable().empty()) return;
    s_slapd = new kxtest::SlapdServer;
    if (!s_slapd->Start(kxtest::GenerateDirectoryLdif(30, 8, 1))) ADD_FAILURE() << s_slapd->Error();
  }
  static void TearDownTestSuite() {
    delete s_slapd;
    s_slapd = nullptr;
  }
  void TearDown() override { kxtest::ResetPlatform(); }

  void NeedSlapd() {
    const std::string why = kxtest::SlapdServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(s_slapd && s_slapd->Running());
  }
  // The fixture's server as the admin, plain LDAP.
  void UseSlapd(const std::string& password = kxtest::kFixturePassword) {
    server.m_serverName = "127.0.0.1";
    server.m_serverPort = s_slapd->Port();
    server.m_adminUsername = kxtest::kFixtureAdminDn;
    server.m_adminPassword = password;
    // An explicit root context keeps the wrapper from deriving one from the DC parts of the admin
    // DN, as it does in ConstructionAndBinds.
    server.m_rootContext = kxtest::kFixtureSuffix;
  }
  // Call this before constructing a wrapper: the constructor builds the query from these settings,
  // so a later change of the SSL flag does not reach a wrapper that already exists.
  void SetUpLdap(bool ssl = false) {
    ldap.setType(KxLdapConfig::LDAP_ADS_TYPE);
    ldap.setUserFilter(kUserFilter);
    ldap.setGroupFilter(kGroupFilter);
    ldap.setUseSSL(ssl);
  }
  // The texts are fragments of log lines. A count of 0 for a short one such as "Retry: " therefore
  // rules out a retry of whatever number.
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }
  int EventCount(KxErrorCode id) const {
    int n = 0;
    for (const KxEventRecord& e : events.Events()) n += e.messageId == id;
    return n;
  }

  // Members are constructed in declaration order, so this resets the platform before the captures
  // and the forest below come into being. Moving it further down would reset state they have
  // already set up.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  kxtest::EventLogCapture events;
  // A wrapper keeps references to these three objects, so they live in the fixture and outlast the
  // wrappers local to a test.
  KxDASLDAPForest forest;
  KxLdapConfig ldap;
  KxLdapServerConfig server;
  static kxtest::SlapdServer* s_slapd;
};

kxtest::SlapdServer* KxDASLDAPWrapperTest::s_slapd = nullptr;

// Three attempts, 2 ms apart, against a port that refuses them. Code 81 is LDAP's "server down".
TEST_F(KxDASLDAPWrapperTest, RetriesAgainstAClosedPort) {
  SetUpLdap();
  server.m_serverName = "127.0.0.1";
  const kxtest::PortReservation closedPort;  // bound, never listening: stays closed
  server.m_serverPort = closedPort.Port();
  server.m_adminUsername = "cn=x";
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  EXPECT_EQ(CONNECT_FAIL, wrapper.Connect("srv", 2, 3, 30, nullptr));
  EXPECT_EQ(3, Count("LDAP connection failed: 81"));
  EXPECT_EQ(3, Count("Failed to connect to Directory Server: srv"));
  EXPECT_EQ(3, EventCount(0x315C000A));
  EXPECT_EQ(3, EventCount(0x315C0016));
  // The retry line announces a further attempt, so three attempts give two of them, numbered 1 and
  // 2, while the failure messages and events above come three times.
  EXPECT_EQ(1, Count("Retry: 1"));
  EXPECT_EQ(1, Count("Retry: 2"));
  EXPECT_EQ(0, Count("Retry: 3"));
  EXPECT_EQ(2, EventCount(0x115C0044));
  EXPECT_EQ("srv | 1 | 2", events.ArgsOf(0x115C0044));
  EXPECT_EQ(0, Count("LDAP connected to"));
}

// Code 49 is LDAP's "invalid credentials". Connect may try three times here, but an authentication
// failure ends the series at once, so the message and its event appear a single time.
TEST_F(KxDASLDAPWrapperTest, WrongPasswordEndsAfterOneAttempt) {
  NeedSlapd();
  SetUpLdap();
  UseSlapd("wrong");
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  EXPECT_EQ(AUTH_FAIL, wrapper.Connect("srv", 1, 3, 30, nullptr));
  EXPECT_EQ(1, Count("LDAP authentication failed: 49"));
  EXPECT_EQ(1, EventCount(0x315C0015));
  EXPECT_EQ("49", events.ArgsOf(0x315C0015));
  // Tells this path from the unreachable-server path, whose message begins with these words and
  // which does retry.
  EXPECT_EQ(0, Count("Failed to connect"));
}

// Four more attempts and waits of 60 seconds are still open when the stop event is seen, so a wait
// that ignored the event would show up as a test running for minutes.
TEST_F(KxDASLDAPWrapperTest, StopEventInterruptsTheWait) {
  kxtest::FakeDirectory fake;
  fake.ScriptBindThrow(QueryException::ServerIsDown, 81);
  SetUpLdap();
  server.m_serverName = "dc1";
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  KxAutoEvent stop;
  std::thread poster([&] { stop.Post(); });
  // Joining first means the event is already posted when Connect begins, which makes the outcome
  // independent of thread timing. The first bind is still made; it is the wait after it that ends
  // at once.
  poster.join();
  EXPECT_EQ(CONNECT_FAIL, wrapper.Connect("dc1", 60000, 5, 30, &stop));
  EXPECT_EQ(1u, fake.Binds().size());
  EXPECT_EQ(1, Count("Connection to DS is interrupted."));
  EXPECT_EQ(0, Count("Retry: "));
}

TEST_F(KxDASLDAPWrapperTest, ConstructionAndBinds) {
  kxtest::FakeDirectory fake;
  SetUpLdap();
  server.m_serverName = "127.0.0.1";
  server.m_serverPort = 389;
  server.m_adminUsername = "CN=Admin,CN=Users,DC=alpha,DC=beta";
  server.m_adminPassword = "pw";
  {
    KxDASLDAPWrapper plain(forest, ldap, server, false);
    // No root context is set yet, so the wrapper takes the DC parts of the admin DN:
    // CN=Admin,CN=Users,DC=alpha,DC=beta gives DC=alpha,DC=beta.
    EXPECT_EQ("DC=alpha,DC=beta", plain.Context());
    EXPECT_EQ(1, Count("Creating LDAP wrapper to connect to [127.0.0.1:389] as CN=Admin,CN=Users,DC=alpha,DC=beta"));
    EXPECT_EQ(0, Count("via SSL"));
    EXPECT_EQ(1, Count("LDAP bind password for [127.0.0.1:389] is sent without TLS"));
    EXPECT_EQ(TEST_SUCCESS, plain.Connect("srv", 1, 1, 30, nullptr));
    EXPECT_EQ(30u, plain.TimeoutSeconds());
    EXPECT_EQ(1, Count("LDAP connected to srv"));
  }
  // Without this the counts below would include the lines of the first wrapper, and the check for
  // no "without TLS" line would fail.
  capture.Clear();
  ldap.setUseSSL(true);
  server.m_rootContext = "dc=root";
  KxDASLDAPWrapper ssl(forest, ldap, server, true);
  EXPECT_EQ("dc=root", ssl.Context());
  EXPECT_EQ(1, Count("as CN=Admin,CN=Users,DC=alpha,DC=beta via SSL"));
  EXPECT_EQ(0, Count("without TLS"));
  // The first query only split the admin DN; referrals off sets bit 2, on none.
  EXPECT_EQ((std::vector<unsigned>{0, 2, 0}), fake.CreatedFeatures());
  // The SSL wrapper was constructed but not connected, so the one recorded bind belongs to the
  // plain wrapper; its password "pw" has length 2.
  ASSERT_EQ(1u, fake.Binds().size());
  EXPECT_EQ("ldap://127.0.0.1:389", fake.Binds()[0].url);
  EXPECT_EQ(2u, fake.Binds()[0].passwordLength);

  // A bound query is not bound again; an empty user binds without a password.
  auto query = KxDASLDAPWrapper::GetQuery("h", 1, "", "secret", "", "", "", "", false, true);
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::Connect(query));
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::Connect(query));
  // Two Connect calls on the same query raise the total from 1 to 2, not to 3.
  ASSERT_EQ(2u, fake.Binds().size());
  EXPECT_EQ(0u, fake.Binds()[1].passwordLength);
}

TEST_F(KxDASLDAPWrapperTest, MemberSearchFailures) {
  kxtest::FakeDirectory fake;
  SetUpLdap();
  server.m_serverName = "dc1";
  server.m_rootContext = "dc=x";
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  StringList_t records;
  // A search before Connect is refused inside the wrapper: the fake sees no request at all.
  EXPECT_EQ(KxDASLDAPWrapper::NotConnected, wrapper.GetUsers("", SCOPE_SUBTREE, {"cn"}, nullptr, records, nullptr));
  EXPECT_TRUE(fake.Searches().empty());
  ASSERT_EQ(TEST_SUCCESS, wrapper.Connect("dc1", 1, 1, 30, nullptr));
  struct Case {
    int code;
    KxDASLDAPWrapper::SearchResult_t result;
    bool warning;
  };
  // Codes 80 and 1 add the hint about the referral setting, 81 is reported as a lost connection,
  // and 32 (no such object) is a plain error. Because 32 follows 81, the loop also shows that the
  // wrapper still sends searches after a NotConnected result.
  for (const Case& c : {Case{80, KxDASLDAPWrapper::Error, true}, Case{1, KxDASLDAPWrapper::Error, true},
                        Case{81, KxDASLDAPWrapper::NotConnected, false}, Case{32, KxDASLDAPWrapper::Error, false}}) {
    capture.Clear();
    events.Clear();
    // A separate base per code, such as ou=c80,dc=x, keeps the script of one case from answering
    // the search of another.
    const std::string base = "ou=c" + std::to_string(c.code) + ",dc=x";
    fake.ScriptThrow(base, kUserFilter, Query::eSubtree, QueryException::ServerError, c.code);
    EXPECT_EQ(c.result, wrapper.GetUsers(base, SCOPE_SUBTREE, {"cn"}, nullptr, records, nullptr)) << c.code;
    EXPECT_EQ(1, Count("Failed to get Directory Server groups: 3(" + std::to_string(c.code) + ")"));
    EXPECT_EQ(std::to_string(c.code), events.ArgsOf(0x315C0017));
    EXPECT_EQ(c.warning ? 1 : 0, Count("Internal Server Error, please try to turn on/off the \"EnableLDAPReferrals\""));
  }
  const std::string given = "(cn=given)";
  // Three rules in one call: an empty domain falls back to the wrapper's context, a given filter
  // replaces the configured one, and SCOPE_NONE reads just the base entry.
  EXPECT_EQ(KxDASLDAPWrapper::Success, wrapper.GetGroups("", SCOPE_NONE, {"cn"}, &given, records, nullptr));
  EXPECT_EQ(KxDASLDAPWrapper::Success, wrapper.GetGroups("", SCOPE_ONELEVEL, {"cn"}, nullptr, records, nullptr));
  const auto searches = fake.Searches();
  ASSERT_GE(searches.size(), 2u);
  // The failure cases above are recorded too, so the two searches of interest are taken from the
  // end of the list.
  const auto& byGiven = searches[searches.size() - 2];
  EXPECT_EQ("dc=x", byGiven.base);
  EXPECT_EQ(given, byGiven.filter);
  EXPECT_EQ(Query::eBase, byGiven.level);
  // The limit is the timeout passed to Connect, carried over to later searches.
  EXPECT_EQ(30, byGiven.timeLimit);
  EXPECT_EQ(kGroupFilter, searches.back().filter);
  EXPECT_EQ(Query::eOneLevel, searches.back().level);
}

TEST_F(KxDASLDAPWrapperTest, FakeStreamsFixtureItems) {
  kxtest::FakeDirectory fake;
  const auto entries = kxtest::GenerateDirectory(30, 8, 1);
  fake.Script(kxtest::kFixtureSuffix, kUserFilter, Query::eSubtree,
              kxtest::ItemsBelow(entries, kxtest::kFixtureSuffix, false, "user", Query::c_strAttribute,
                                 Query::c_strValue, Query::c_strUnicodeValue));
  SetUpLdap();
  server.m_rootContext = kxtest::kFixtureSuffix;
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  ASSERT_EQ(TEST_SUCCESS, wrapper.Connect("fake", 1, 1, 30, nullptr));
  StringList_t records;
  // With no callback the items end up in the records list. The fake returns its scripted items
  // whole, which is why binary attributes arrive although just cn was requested.
  ASSERT_EQ(KxDASLDAPWrapper::Success, wrapper.GetUsers("", SCOPE_SUBTREE, {"cn"}, nullptr, records, nullptr));
  int dns = 0, unicode = 0;
  for (const std::string& item : records) {
    // Attributes and values share one flat list, so the item kind has to be tested before its
    // text; a value that happened to read "dn" must not count as an entry.
    dns += Query::IsAttribute(item) && Query::GetValue(item) == "dn";
    unicode += Query::IsValueUnicode(item);
  }
  EXPECT_EQ(30, dns);
  // Two binary values for each of the 30 users make 60; the check is a lower bound because other
  // values may be encoded the same way.
  EXPECT_GE(unicode, 60);  // every objectGUID and objectSid
}

TEST_F(KxDASLDAPWrapperTest, SearchesAgainstSlapd) {
  NeedSlapd();
  SetUpLdap();
  UseSlapd();
  KxDASLDAPWrapper wrapper(forest, ldap, server, true);
  ASSERT_EQ(TEST_SUCCESS, wrapper.Connect("slapd", 1, 1, 30, nullptr));
  // Counts entries as they stream in. The totals run on across batches and searches, so dns is set
  // back to 0 before the next search that needs a fresh count, and names is compared before cn can
  // join it.
  struct Streamed : kstr::AuthHelper::QueryCallback {
    bool Notify(kstr::AuthHelper::stringlist_t& entries) override {
      for (const std::string& e : entries) {
        if (Query::IsAttribute(e)) names.insert(Query::GetValue(e));
        dns += Query::IsAttribute(e) && Query::GetValue(e) == "dn";
      }
      entries.clear();
      return true;
    }
    std::set<std::string> names;
    int dns = 0;
  } callback;
  StringList_t records;
  const std::string sales = std::string("ou=Sales,") + kxtest::kFixtureSuffix;
  EXPECT_EQ(KxDASLDAPWrapper::Success,
            wrapper.GetUsers(sales, SCOPE_SUBTREE, {"sAMAccountName", "MAIL"}, nullptr, records, &callback));
  EXPECT_EQ(10, callback.dns);
  // Attribute names come back in the spelling of the request, here "MAIL" in capitals, and dn is
  // delivered without being asked for.
  EXPECT_EQ((std::set<std::string>{"dn", "sAMAccountName", "MAIL"}), callback.names);
  callback.dns = 0;
  EXPECT_EQ(KxDASLDAPWrapper::Success, wrapper.GetUsers(sales, SCOPE_NONE, {"cn"}, nullptr, records, &callback));
  EXPECT_EQ(0, callback.dns);  // the base entry is no user
  const std::string base = "(objectClass=*)";
  // Same entry and scope as the search before, but the given filter replaces the user filter, so
  // the organizational unit itself now matches.
  EXPECT_EQ(KxDASLDAPWrapper::Success, wrapper.GetUsers(sales, SCOPE_NONE, {"cn"}, &base, records, &callback));
  EXPECT_EQ(1, callback.dns);

  // The connection test: a context without the tested kinds, a missing one.
  const std::string users = std::string("cn=Users,") + kxtest::kFixtureSuffix;
  // The test passes as long as the context exists and can be searched; finding users or groups in
  // it is not required.
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::Connect("127.0.0.1", s_slapd->Port(), kxtest::kFixtureAdminDn,
                                                    kxtest::kFixturePassword, users, false, true));
  EXPECT_EQ(CONTEXT_FAIL,
            KxDASLDAPWrapper::Connect("127.0.0.1", s_slapd->Port(), kxtest::kFixtureAdminDn, kxtest::kFixturePassword,
                                      "ou=Missing,dc=corp,dc=example", false, true));
  EXPECT_EQ(1, Count("LDAP context failed: 32"));
  StringList_t browsed;
  // More than five users match, so the size limit of 5 cuts the search short. That still counts as
  // success, with the entries received so far.
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::GetRecords("127.0.0.1", s_slapd->Port(), kxtest::kFixtureAdminDn,
                                                       kxtest::kFixturePassword, kxtest::kFixtureSuffix,
                                                       "(objectClass=user)", false, true, true, 110, 5, browsed));
  EXPECT_EQ(10u, browsed.size());  // five entries of "dn" and its value
}

TEST_F(KxDASLDAPWrapperTest, LdapsWithTheTestCa) {
  NeedSlapd();
  // A null handle sets the process-wide libldap default, which is how the CA reaches the handles
  // that the wrapper creates internally.
  ASSERT_EQ(LDAP_OPT_SUCCESS, ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, s_slapd->Ca().CaCertFile().c_str()));
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::Connect("127.0.0.1", s_slapd->TlsPort(), kxtest::kFixtureAdminDn,
                                                    kxtest::kFixturePassword, kxtest::kFixtureSuffix, true, true));
  // Server, port and credentials stay the same and just the accepted CA changes, so the failure
  // below can come from nothing but certificate verification.
  kxtest::TestCa other;
  ASSERT_EQ(LDAP_OPT_SUCCESS, ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, other.CaCertFile().c_str()));
  EXPECT_EQ(CONNECT_FAIL, KxDASLDAPWrapper::Connect("127.0.0.1", s_slapd->TlsPort(), kxtest::kFixtureAdminDn,
                                                    kxtest::kFixturePassword, kxtest::kFixtureSuffix, true, true));
}

TEST_F(KxDASLDAPWrapperTest, NetBiosNames) {
  NeedSlapd();
  SetUpLdap();
  UseSlapd();
  Pairs names;
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::GetNetBiosNames(forest, ldap, server, s_slapd->Port(), &names));
  const std::vector<std::pair<std::string, std::string>> expected{
      {kxtest::kFixtureSuffix, "CORP"}, {std::string("dc=child,") + kxtest::kFixtureSuffix, "CHILD"}};
  EXPECT_EQ(expected, names.pairs);

  // Created after the first half, which had to reach the real slapd. From here on it shows that
  // for a directory type other than Active Directory the call succeeds without even creating a
  // query.
  kxtest::FakeDirectory fake;
  ldap.setType(KxLdapConfig::LDAP_NDS_TYPE);
  Pairs none;
  EXPECT_EQ(TEST_SUCCESS, KxDASLDAPWrapper::GetNetBiosNames(forest, ldap, server, s_slapd->Port(), &none));
  EXPECT_TRUE(none.pairs.empty());
  EXPECT_TRUE(fake.CreatedFeatures().empty());
}

TEST(KxDASLDAPWrapperDnTest, DnUtilities) {
  struct Case {
    const char* root;
    const char* child;
    int expected;
  };
  // Seen from an empty root, the whole run of DC parts is one level: DC=a,DC=b gives 1, and a CN
  // in front of it gives 2. Below a given root each part counts singly, so from DC=b the parts
  // DC=a, OU=y and CN=x give 3. Comparison ignores case.
  const Case cases[] = {
      {"OU=Sales,DC=a,DC=b", "OU=Sales,DC=a,DC=b", 65535},
      {"DC=a,DC=b", "OU=Sales,DC=a,DC=b", 1},
      {"OU=Sales,DC=a,DC=b", "DC=a,DC=b", -1},
      {"dc=a,dc=b", "DC=a,DC=b", 65535},
      {"DC=a,DC=b", "DC=c,DC=b", 0},
      {"", "CN=x,DC=a,DC=b", 2},
      {"", "DC=a,DC=b", 1},
      {"", "DC=b", 1},
      {"DC=b", "CN=x,OU=y,DC=a,DC=b", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, KxDASLDAPWrapper::CheckDependency(c.root, c.child)) << c.root << " / " << c.child;
  }
  std::string root;
  KxDASLDAPWrapper::ExtractRoot("CN=x,OU=y,DC=a,DC=b", root);
  EXPECT_EQ("DC=a,DC=b", root);
  root.clear();
  // Lower-case dc parts yield no root, although CheckDependency above treats dc=a and DC=a as
  // equal.
  KxDASLDAPWrapper::ExtractRoot("cn=x,dc=a,dc=b", root);
  EXPECT_EQ("", root);
  KxLdapServerConfig server;
  server.m_rootContext = "dc=root";
  std::string context = "not a dn";
  // A context that is not a DN is left as it is and is not replaced by the configured root.
  KxDASLDAPWrapper::NormalizeContext(context, server);
  EXPECT_EQ("not a dn", context);
  server.m_rootContext = "ou=people,o=corp";
  context.clear();
  // The Sun variant fills an empty context with the last part of the configured root:
  // ou=people,o=corp gives o=corp.
  KxDASLDAPWrapper::NormalizeSunContext(context, server);
  EXPECT_EQ("o=corp", context);
  KxDASLDAPWrapper::Utf8StringVector_t parts;
  KxDASLDAPWrapper::DNExplode("OU=Sales,DC=a,DC=b", parts);
  EXPECT_EQ((KxDASLDAPWrapper::Utf8StringVector_t{"OU=Sales", "DC=a", "DC=b"}), parts);
}

}  // namespace
