// The pages that take credentials: account override, its cancel, and manual
// authentication.

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxBlockPageKit.h"
#include "KxCgi.h"
#include "KxException.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpCancelUserAccountOverride.h"
#include "KxHttpCoreAuthenticator.h"
#include "KxHttpUserAccountOverride.h"
#include "KxInspector.h"
#include "KxLanguages.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScriptedUserService.h"
#include "TempCwd.h"

namespace {

using kxtest::BlockEntryBuilder;
using kxtest::FakeBlockPageRequest;

// Answers the override time and records the overrides started, into the
// override map with the cancel key kKey as the real agent does.
class OverridePolicyAgent : public KxPolicyAgent {
 public:
  // Fixed so that tests can write the cookie out in full; its leading zero also shows that the
  // padding survives.
  static constexpr std::uint64_t kKey = 0x0123456789abcdefull;
  KxUInt32 getUserAccountOverrideTimeout(const KxUser&, const KxInetAddress&) override { return m_seconds; }
  // Each call is noted before the throw, so Calls() includes attempts that fail. Zero seconds
  // stores key 0 and an expiry of now, which is how a cancel reaches the map.
  std::uint64_t setUserAccountOverride(const KxUser& user, const KxInetAddress& address, KxUInt32 seconds) override {
    {
      // The lock covers only the list and is released before the throw and before the override map
      // is used.
      std::lock_guard<std::mutex> g(m_lock);
      m_calls.push_back(makeString(user.getPath()) + "@" + address.ToString() + " " + std::to_string(seconds));
    }
    if (m_throw) throw KxException("no cache");
    const std::time_t now = kstr::Clock::Time();
    const std::uint64_t key = seconds != 0 ? kKey : 0;
    KxOverrideUserMap::Itself().Set(address, user.getPath(), seconds, now + static_cast<std::time_t>(seconds), key);
    return key;
  }
  // Returns a copy taken under the lock, so a test can inspect it while requests still run.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  // Neither this nor m_throw is guarded by m_lock; tests set them only between requests.
  KxUInt32 m_seconds = 600;
  bool m_throw = false;

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// An authenticator whose user map refuses the entry.
class RefusingMapAuthenticator : public KxHttpCoreAuthenticator {
 protected:
  // The exception leaves through the virtual hook into the catch in Authenticate, the path a real
  // map failure would take.
  void RecordUser(const KxInetAddress&, const KxWString&) override { throw KxException("map full"); }
};

// The maps, the page engine and the parameters are process-wide, so they are reset both before and
// after each test. The fixture scripts a user service and a policy agent, and its helpers serve a
// request and return the answer as text.
class CredentialPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    KxUserMap::Itself().ResetForTests();
    KxOverrideUserMap::Itself().ResetForTests();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    // The page files must exist before loadBlockPageFiles reads them.
    m_tree.WriteStandard();
    KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
    // The password holds a colon to show that credentials are split at the first one only. The
    // account name differs from the typed name, so a test can tell which of them was stored.
    m_users.AddCredentials(L"user", L"a:b", 0, L"CORP\\user", true);
    // The nonzero code 7 is what the pages take as a failing service, as opposed to rejected
    // credentials.
    m_users.AddCredentials(L"down", L"x", 7, L"", true);
  }
  void TearDown() override {
    KxBlockMap::Itself().Clear();
    KxUserMap::Itself().ResetForTests();
    KxOverrideUserMap::Itself().ResetForTests();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Returns everything the page wrote, status line included, so tests can compare whole answers.
  static std::string Serve(KxHttpRequestHandler& page, const std::string& query,
                           const std::vector<std::string>& headers = {}) {
    FakeBlockPageRequest request(query, headers);
    return kxtest::Written([&](KxBStream& s) { page.handleRequest(request.Get(), s); });
  }
  static std::string Session(unsigned long id) { return "kx-session=" + std::to_string(id); }
  // "Basic-" and the Base64 of `text`, escaped for a query.
  static std::string Credentials(const std::string& text) {
    // Base64 may contain '+', '/' and '=', which carry meaning in a query string, hence the
    // escaping.
    std::string escaped;
    return "&kx-credentials=" + KxCgi::escapeString("Basic-" + KxBase64Decoder::encode(text), escaped);
  }
  // Message n of the test tree reads "Mn", so the number in the alert tells which message was
  // chosen.
  static std::string Alert(int n) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>\r\n\r\n<meta http-equiv=\"Content-Type\" "
           "content=\"text/html; charset=UTF8\">\r\n\r\n<head></head><body text=black bgcolor=white>"
           "<script language=\"JavaScript1.1\">parent.history.back();alert(\"M" +
           std::to_string(n) + "\");</script></body></html>";
  }
  static std::string Reported(kstr::diag::KxInspectable& page) {
    kstr::diag::KxInspector inspector;
    page.HandleInspection(inspector);
    std::string out;
    // Every pair ends in a space. Expected strings end in one too, and a search for "=1 " cannot
    // match 10.
    for (const auto& [name, value] : inspector.GetValues()) out += name + "=" + value + " ";
    return out;
  }
  static std::string Printed(KxPrintSelf& page, KxPrintSelf::PrintSelfLevel level) {
    std::ostringstream os;
    page.PrintSelf(os, level);
    return os.str();
  }
  // ASSERT_TRUE returns from this helper only, so a failed read marks the test as failed but does
  // not stop it. TearDown restores the default.
  void SetFailAuth(bool on) {
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"UserServiceFailAuth", on ? "on" : "off"}}}});
    ASSERT_TRUE(KxQRMSvrIniParameters("qrmserver.ini").readIniFile());
  }

  // Declaration order matters: the tree needs the directory's path, and the slot and the service
  // point at m_policy and m_users. Destruction runs in reverse, so nothing outlives what it points
  // to.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  OverridePolicyAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  kxtest::ScriptedUserService m_users;
  kxtest::FakeService<KxUserServiceBase> m_service{&m_users};
};

using Pairs = std::vector<std::pair<KxWString, KxWString>>;

TEST_F(CredentialPagesTest, SessionsOfTheAccountAndAuthenticatePages) {
  KxHttpUserAccountOverride account;
  KxHttpCoreAuthenticator authenticator;
  kxtest::LogCapture log("FilteringService.BlockPages");
  // A missing, empty, zero or non-numeric session is an invalid request (30), while a well-formed
  // number with no entry is a timed-out session (31).
  for (const char* query : {"", "kx-session=", "kx-session=0", "kx-session=abc"}) {
    EXPECT_NE(Serve(account, query).find("M30"), std::string::npos) << query;
    EXPECT_NE(Serve(authenticator, query).find("M30"), std::string::npos) << query;
  }
  EXPECT_NE(Serve(account, "kx-session=12345").find("M31"), std::string::npos);
  EXPECT_NE(Serve(authenticator, "kx-session=12345").find("M31"), std::string::npos);
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error : blockEntryId == 0"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_INFO, "invalid request received"));
  // Four invalid sessions and one timed-out one make five requests; the timed-out one is not
  // counted as invalid.
  EXPECT_EQ(Printed(authenticator, KxPrintSelf::eErrors),
            "HttpCoreAuthenticator\r\n  number of parse errors: 0\r\n  number of usermap failures: 0\r\n"
            "  number of invalid requests: 4\r\n  number user service failures: 0\r\n"
            "  number of secure manual authentication failures: 0\r\n  total requests: 5\r\n\r\n");
  EXPECT_EQ(m_users.AuthenticateCalls(), 0);
}

TEST_F(CredentialPagesTest, AccountOverrideCredentials) {
  KxHttpUserAccountOverride page;
  const unsigned long id = BlockEntryBuilder().User("LDAP://dc/kid").Url("http://b.example/").Add();
  const std::string session = Session(id);
  // The browser that logged on gets the cancel key, for the override's time.
  const std::string redirect =
      "HTTP/1.0 302 Moved\r\nLocation: http://b.example/\r\n"
      "Set-Cookie: kx-override=0123456789abcdef; Max-Age=600; Path=/cgi-bin/cancel_useraccount_overrider.cgi; "
      "HttpOnly; SameSite=Strict\r\n\r\n";

  // No override allowed: 64 before anything else, even without credentials.
  m_policy.m_seconds = 0;
  // The session is valid in both requests, so the answer depends on the allowed time alone; good
  // credentials do not change it.
  EXPECT_EQ(Serve(page, session), Alert(64));
  EXPECT_EQ(Serve(page, session + Credentials("user:a:b")), Alert(64));
  m_policy.m_seconds = 600;

  struct Row {
    std::string query;
    std::string answer;
    Pairs received;  // by the user service
  };
  // The rows run from missing credentials to accepted ones. "user:" does reach the service, with
  // an empty password, while ":pw" is turned away without a call. In "user:a:b" the first colon
  // splits, giving "user" and "a:b".
  const std::vector<Row> rows{
      {"", Alert(63), {}},
      {"&kx-credentials=", Alert(63), {}},
      {Credentials(":pw"), Alert(63), {}},
      {Credentials("user"), Alert(63), {}},
      {"&kx-credentials=basic-" + KxBase64Decoder::encode("user:a:b"), Alert(63), {}},
      {Credentials("user:"), Alert(63), {{L"user", L""}}},
      {Credentials("down:x"), Alert(63), {{L"down", L"x"}}},
      {Credentials("zo\xC3\xAB:p\xC3\xA4ss"), Alert(63), {{L"zo\u00eb", L"p\u00e4ss"}}},
      {Credentials("user:a:b"), redirect, {{L"user", L"a:b"}}},
  };
  for (const Row& row : rows) {
    // One scripted service serves all rows, so the count before the request marks where this row's
    // calls begin.
    const int before = m_users.AuthenticateCalls();
    EXPECT_EQ(Serve(page, session + row.query), row.answer) << row.query;
    const Pairs all = m_users.Received();
    EXPECT_EQ(Pairs(all.begin() + before, all.end()), row.received) << row.query;
  }
  // The override is for the account the service names, not the typed one.
  EXPECT_EQ(m_policy.Calls(), (std::vector<std::string>{"CORP\\user@10.1.2.3 600"}));

  // A service that answers 0 and leaves the flag alone accepts nothing.
  m_users.SetLeaveFlag(true);
  // Passes only if the page starts from a false flag instead of relying on the service to clear
  // it.
  EXPECT_EQ(Serve(page, session + Credentials("user:a:b")), Alert(63));
  m_users.SetLeaveFlag(false);
  // An override that cannot start is refused.
  m_policy.m_throw = true;
  EXPECT_EQ(Serve(page, session + Credentials("user:a:b")), Alert(63));
  // The second call is the one that threw, as the stub notes a call before throwing; the request
  // with the untouched flag never reached the agent.
  EXPECT_EQ(m_policy.Calls().size(), 2u);

  // The any address: the block message page, no service call.
  const unsigned long any = BlockEntryBuilder().Address(KxInetAddress("0.0.0.0")).Add();
  const int calls = m_users.AuthenticateCalls();
  // rfind with position 0 is a starts-with test: 0 means the answer begins with this text.
  EXPECT_EQ(Serve(page, Session(any) + Credentials("user:a:b")).rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(m_users.AuthenticateCalls(), calls);

  // Fourteen requests: two with no time allowed, nine rows, one with the flag left alone, one that
  // threw and one for the any address.
  EXPECT_EQ(Reported(page),
            "m_successAuthCount=1 m_failedAuthCount=4 m_parseErrorCount=3 m_failedSetOverrideCount=1 "
            "m_invalidRequestCount=0 m_failedUserServiceAuth=1 m_totalRequests=14 m_insecureRefused=0 ");
  EXPECT_EQ(Printed(page, KxPrintSelf::eDetails),
            "HttpUserAccountOverride\r\n  number of successful authentication attempts: 1\r\n"
            "  number of failed authentication attempts: 4\r\n  number of parse errors: 3\r\n"
            "  number of set override failures: 1\r\n  number of invalid requests: 0\r\n"
            "  number user service failures: 1\r\n  total requests: 14\r\n\r\n");
  EXPECT_EQ(Printed(page, KxPrintSelf::eGeneral), "HttpUserAccountOverride\r\n  total requests: 14\r\n\r\n");
  // eAll lies outside the levels that print counters, so the title stands alone.
  EXPECT_EQ(Printed(page, KxPrintSelf::eAll), "HttpUserAccountOverride\r\n");
}

// The address alone is no proof: another host behind it (or spoofing it
// through a proxy) has no cancel key and cancels nothing.
TEST_F(CredentialPagesTest, CancelEndsTheOverrideOnlyForTheKeyOfTheBrowserThatLoggedOn) {
  KxHttpCancelUserAccountOverride page;
  kxtest::LogCapture log("FilteringService.BlockPages", kstr::diag::LV_DEBUG);
  // Starts the override without a logon page; this is the first entry in Calls().
  m_policy.setUserAccountOverride(KxUser(L"CORP\\user"), KxInetAddress("10.9.8.7"), 600);
  // The peer gets a nonzero port although the override was stored without one, so a match also
  // shows that the port is dropped. An empty cookie argument sends no Cookie header at all.
  auto cancel = [&](const std::string& peer, const std::string& cookie = std::string()) {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    // The query values play no part in the cancel; they are there to be searched for in the log
    // afterwards.
    FakeBlockPageRequest request("kx-session=5&kx-password=hunter2&kx-credentials=Basic-c2VjcmV0", headers);
    request.SetRemoteAddress(KxInetAddress(peer, 40123));
    return kxtest::Written([&](KxBStream& s) { page.handleRequest(request.Get(), s); });
  };
  const std::string key = "kx-override=0123456789abcdef";
  // The right key from an address without an override ends nothing.
  EXPECT_EQ(cancel("10.9.8.6", key), Alert(66));
  // Each cookie misses in its own way: no header, no value, last digit off, 15 digits, 17 digits,
  // a "0x" prefix, a longer name, another name. The prefixed one has 16 characters, so it passes
  // the length check and fails only in the number parse.
  for (const char* cookie : {"", "kx-override=", "kx-override=0123456789abcdee", "kx-override=123456789abcdef",
                             "kx-override=0123456789abcdef0", "kx-override=0x23456789abcdef",
                             "kx-override2=0123456789abcdef", "other=0123456789abcdef"}) {
    EXPECT_EQ(cancel("10.9.8.7", cookie), Alert(66)) << cookie;
  }
  // The single call is the one that started the override, so no refusal reached the agent.
  EXPECT_EQ(m_policy.Calls().size(), 1u);
  KxWString who;
  EXPECT_TRUE(KxOverrideUserMap::Itself().Get(KxInetAddress("10.9.8.7"), who, 0));
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "Cancel key missing or wrong for: 10.9.8.7"));

  // Among other cookies, in either case of hex; the peer's port plays no part.
  EXPECT_EQ(cancel("10.9.8.7", "a=b; kx-override=0000000000000001;  KX-other=1; kx-override=0123456789ABCDEF"),
            Alert(65));
  EXPECT_EQ(m_policy.Calls().back(), "CORP\\user@10.9.8.7 0");
  // The key worked a moment ago, but the entry it belonged to is gone.
  EXPECT_EQ(cancel("10.9.8.7", key), Alert(66));
  EXPECT_EQ(m_policy.Calls().size(), 2u);

  // The debug line (query text, escaped) keeps the names but no credential
  // value, nor the session number.
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG,
                      "Request string: kx%2Dsession=****&kx%2Dpassword=****&kx%2Dcredentials=****"));
  EXPECT_FALSE(log.Contains("hunter2"));
  EXPECT_FALSE(log.Contains("c2VjcmV0"));
  // The start of the key must not show up either, although the cookies carried it in most
  // requests.
  EXPECT_FALSE(log.Contains("0123456789"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "Address found and removed: 10.9.8.7"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "Address not found: 10.9.8.6"));

  // Ten refusals: one wrong address, eight bad cookies and one repeat after the cancel. The
  // successful cancel makes eleven.
  EXPECT_EQ(Reported(page), "m_invalidRequestCount=10 m_totalRequests=11 ");
  EXPECT_EQ(Printed(page, KxPrintSelf::eErrors),
            "HttpCancelUserAccountOverride\r\n  number of invalid requests: 10\r\n  total requests: 11\r\n\r\n");
  EXPECT_EQ(Printed(page, KxPrintSelf::eGeneral), "HttpCancelUserAccountOverride\r\n  total requests: 11\r\n\r\n");
}

// The block session that led to the override ends long before the override;
// the cookie the override page set still cancels it.
TEST_F(CredentialPagesTest, TheCancelKeyLastsAsLongAsTheOverride) {
  // Time moves only when the test advances it, so the block entry can expire without waiting.
  kxtest::FakeClock clock(kstr::Clock::Time());
  KxHttpUserAccountOverride account;
  KxHttpCancelUserAccountOverride cancel;
  const unsigned long id = BlockEntryBuilder().Url("http://b.example/").Add();
  const std::string moved = Serve(account, Session(id) + Credentials("user:a:b"));
  const std::size_t at = moved.find("kx-override=");
  ASSERT_NE(at, std::string::npos) << moved;
  // Keeps "kx-override=" and its value up to the first ';', the part a browser sends back.
  const std::string cookie = moved.substr(at, moved.find(';', at) - at);

  // Goes just past the block map's timeout, so that Cleanup has an expired entry to drop.
  clock.Advance(KxTimePeriod(0, 0, 0, KxQRMSvrIniParameters::getBlockMapTimeout() + 1));
  KxBlockMap::Itself().Cleanup();
  // Message 31 confirms that the session is gone, so the cancel below cannot be relying on it.
  EXPECT_NE(Serve(account, Session(id) + Credentials("user:a:b")).find("M31"), std::string::npos);

  // No session number is sent; the cookie and the address have to be enough.
  FakeBlockPageRequest request("", {"Cookie: " + cookie});
  request.SetRemoteAddress(KxInetAddress("10.1.2.3", 1));
  EXPECT_EQ(kxtest::Written([&](KxBStream& s) { cancel.handleRequest(request.Get(), s); }), Alert(65));
  EXPECT_EQ(m_policy.Calls().back(), "CORP\\user@10.1.2.3 0");
}

TEST_F(CredentialPagesTest, ManualAuthenticationChallengeAndRecord) {
  KxHttpCoreAuthenticator page;
  const unsigned long id = BlockEntryBuilder().Url("http://a.example/x").Address(KxInetAddress("10.4.4.4")).Add();
  const std::string session = Session(id);
  const std::string challenge =
      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Valdermoor\"\r\nContent-Type: text/html\r\n\r\n"
      "<HTML>\r\n<HEAD>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html\"; charset=\"UTF8\">\r\n"
      "<TITLE>M33</Title></HEAD>\r\n<body text=black bgcolor=white>\r\n<h2>M32</h2>\r\n"
      "<p><strong>M33</strong></p>\r\n</body></html>\r\n";
  auto basic = [](const std::string& text) -> std::string {
    return "Authorization: Basic " + KxBase64Decoder::encode(text);
  };

  // Without an Authorization header the page asks for credentials, as on a browser's first visit.
  EXPECT_EQ(Serve(page, session), challenge);
  // Lower-case scheme, another scheme, empty user and missing colon: four parse errors, each
  // answered by the same challenge.
  for (const std::string& header : std::vector<std::string>{"Authorization: basic " + KxBase64Decoder::encode("user:a:b"),
                                    "Authorization: Digest x", basic(":pw"), basic("nocolon")}) {
    EXPECT_EQ(Serve(page, session, {header}), challenge) << header;
  }
  // None of the headers so far was good enough to be passed to the service.
  EXPECT_EQ(m_users.AuthenticateCalls(), 0);
  // No Accept-Language is sent, so a wrong password costs one attempt and one failed count.
  EXPECT_EQ(Serve(page, session, {basic("user:wrong")}), challenge);
  EXPECT_EQ(Serve(page, session, {basic("user:a:b")}), "HTTP/1.0 302 Moved\r\nLocation: http://a.example/x\r\n\r\n");
  KxWString name;
  EXPECT_TRUE(KxUserMap::Itself().Get(KxInetAddress("10.4.4.4"), name, 0));
  // The map holds the account name the service returned, not the typed "user".
  EXPECT_EQ(name, L"CORP\\user");

  // A failing service: the challenge again, unless the administrator lets
  // such requests through with the name the service gave.
  EXPECT_EQ(Serve(page, session, {basic("down:x")}), challenge);
  m_users.AddCredentials(L"down", L"y", 7, L"partial", false);
  SetFailAuth(true);
  EXPECT_EQ(Serve(page, session, {basic("down:y")}).rfind("HTTP/1.0 302 Moved", 0), 0u);
  EXPECT_TRUE(KxUserMap::Itself().Get(KxInetAddress("10.4.4.4"), name, 0));
  // Replaces the name recorded for this address by the earlier logon.
  EXPECT_EQ(name, L"partial");

  // Nine requests: one bare, four unparsable, one rejected, one accepted, and two with the service
  // failing. The second of those was let through, so it counts as a success and a service failure
  // alike.
  EXPECT_EQ(Reported(page),
            "m_successAuthCount=2 m_failedAuthCount=1 m_parseErrorCount=4 m_failedSetUserCount=0 "
            "m_invalidRequestCount=0 m_failedUserServiceAuth=2 m_secureManAuthFailDisplayed=0 m_totalRequests=9 ");
  EXPECT_EQ(Printed(page, KxPrintSelf::eDetails).rfind("HttpCoreAuthenticator\r\n  number of successful authentication "
                                                       "attempts: 2\r\n  number of failed authentication attempts: 1\r\n",
                                                       0),
            0u);

  // The user map refuses the entry: an error page, not a redirect back here.
  RefusingMapAuthenticator refusing;
  const std::string refused = Serve(refusing, session, {basic("user:a:b")});
  EXPECT_NE(refused.find("M29"), std::string::npos) << refused;
  // The status line would contain 302 if the browser were sent on.
  EXPECT_EQ(refused.find("302"), std::string::npos);
  EXPECT_NE(Reported(refusing).find("m_failedSetUserCount=1 "), std::string::npos);
}

TEST_F(CredentialPagesTest, ManualAuthenticationTriesTheBrowsersLanguage) {
  KxHttpCoreAuthenticator page;
  const std::string session = Session(BlockEntryBuilder().Add());
  // "日本" in EUC-JP, user and password alike; the service rejects them.
  const std::string euc = "\xC6\xFC\xCB\xDC";
  const std::string header = "Authorization: Basic " + KxBase64Decoder::encode(euc + ":" + euc);
  struct Row {
    int serviceLanguage;
    std::string acceptLanguage;
    int calls;
  };
  // Japanese costs two attempts and other languages one: en then ja gives 1 + 2 = 3, and ja with
  // ja is tried once as a language, giving 2. "zh-TW" is recognised after lowering its case.
  // "fr-FR", "en-US" and "xx" add no second language, which leaves 1.
  const std::vector<Row> rows{
      {KxLanguages::en, "ja", 3},    {KxLanguages::ja, "ja", 2},      {KxLanguages::ja, "en", 3},
      {KxLanguages::en, "zh-TW", 2}, {KxLanguages::en, "zh-cn,zh", 2}, {KxLanguages::en, "fr-FR", 1},
      {KxLanguages::en, "de", 2},    {KxLanguages::en, "en-US", 1},    {KxLanguages::en, "xx", 1},
  };
  for (const Row& row : rows) {
    // Works between requests because the page reads the service language afresh each time.
    KxQRMSvrIniParameters::setLanguage(row.serviceLanguage);
    std::vector<std::string> headers{header};
    if (!row.acceptLanguage.empty()) headers.push_back("Accept-Language: " + row.acceptLanguage);
    const int before = m_users.AuthenticateCalls();
    Serve(page, session, headers);
    EXPECT_EQ(m_users.AuthenticateCalls() - before, row.calls) << row.serviceLanguage << " " << row.acceptLanguage;
  }
  // en then ja: the first reading is Windows-1252, the second finds EUC-JP,
  // the third reads Shift-JIS.
  const Pairs received = m_users.Received();
  // The first three calls belong to the first row; the check guards the indexes below.
  ASSERT_GE(received.size(), 3u);
  // Windows-1252 turns each of the four bytes into a character of its own, while EUC-JP joins them
  // into two.
  EXPECT_EQ(received[0].first, L"\u00c6\u00fc\u00cb\u00dc");
  EXPECT_EQ(received[1].first, L"\u65e5\u672c");
  EXPECT_EQ(received[1].second, L"\u65e5\u672c");
  // The third reading must match neither earlier one, which shows that the other Japanese encoding
  // was really tried.
  EXPECT_NE(received[2].first, received[1].first);
  EXPECT_NE(received[2].first, received[0].first);

  // UTF-8 beyond ASCII is read as UTF-8 in every attempt.
  KxQRMSvrIniParameters::setLanguage(KxLanguages::en);
  const int before = m_users.AuthenticateCalls();
  Serve(page, session, {"Authorization: Basic " + KxBase64Decoder::encode("zo\xC3\xAB:pw"), "Accept-Language: de"});
  const Pairs utf8 = m_users.Received();
  // Two calls, for en and de, because the unknown user is rejected each time; both must carry the
  // same UTF-8 reading.
  ASSERT_EQ(utf8.size(), static_cast<size_t>(before) + 2);
  EXPECT_EQ(utf8[before].first, L"zo\u00eb");
  EXPECT_EQ(utf8[before + 1].first, L"zo\u00eb");
}

// Eight threads split evenly over two page objects, so each page's user service handle is first
// used by several requests at once.
TEST_F(CredentialPagesTest, ConcurrentFirstRequestsShareOneUserServiceHandle) {
  KxHttpCoreAuthenticator authenticator;
  KxHttpUserAccountOverride account;
  const std::string session = Session(BlockEntryBuilder().Add());
  const std::string header = "Authorization: Basic " + KxBase64Decoder::encode("user:a:b");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_EQ(Serve(authenticator, session, {header}).rfind("HTTP/1.0 302 Moved", 0), 0u);
      } else {
        EXPECT_EQ(Serve(account, session + Credentials("user:a:b")).rfind("HTTP/1.0 302 Moved", 0), 0u);
      }
    });
  }
  // All threads are joined before the counts are read, so the totals are final.
  for (std::thread& t : threads) t.join();
  // One handle for each page object, not one for each request.
  EXPECT_EQ(m_service.Created(), 2);
  EXPECT_EQ(m_users.AuthenticateCalls(), 8);
  // Only the four account-override requests go to the policy agent; manual authentication does
  // not.
  EXPECT_EQ(m_policy.Calls().size(), 4u);
}

}  // namespace
