// The pages a blocked user reaches from the block page to change state.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxBlockPageKit.h"
#include "KxHttpBlockPageHandler.h"
#include "KxDALTHandlerKit.h"
#include "KxHttpContinue.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpPostpone.h"
#include "KxHttpQuota.h"
#include "KxHttpQuotaBlockMessage.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

using kxtest::BlockEntryBuilder;
using kxtest::FakeBlockPageRequest;

// Records the session calls of the pages.
class SessionPolicyAgent : public KxPolicyAgent {
 public:
  // Each entry reads "continued <user path>@<address>", so one string comparison checks the user,
  // the address and the order of calls together.
  void userContinued(const KxUser& user, const KxInetAddress& address) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back("continued " + makeString(user.getPath()) + "@" + address.ToString());
  }
  // The attempt is recorded before the comparison, so a rejected password shows up in the list
  // too. The password comes last, after one space, which means an empty password leaves an entry
  // ending in a space.
  bool tryPasswordOverride(const KxUser& user, const KxInetAddress& address, const KxUTF8String& password) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back("password " + makeString(user.getPath()) + "@" + address.ToString() + " " + password);
    return password == m_acceptedPassword;
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  // Read without extra protection from outside, so a test that changes it must do so while no
  // request is running.
  std::string m_acceptedPassword = "s3cret";

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// Records the quota starts.
class StartRecordingQuotaAgent : public KxQuotaAgent {
 public:
  StartRecordingQuotaAgent() : KxQuotaAgent(true) {}
  // Overrides the real start and does not call the base class, so a test sees that quota time was
  // asked for without any being started here. The mutex matters because the racing test calls this
  // from several threads.
  void startQuotaTimeUse(const KxUser& user, const KxInetAddress& address) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(makeString(user.getPath()) + "@" + address.ToString());
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// gtest builds a new fixture for each test, so the recording agents start empty every time. The
// block map and the page handler are singletons that outlive the fixture, which is why SetUp and
// TearDown both reset them.
class FollowUpPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    // The page files must be on disk before loadBlockPageFiles is called, and the handler is reset
    // first so that pages from an earlier test do not linger.
    m_tree.WriteStandard();
    KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
  }
  // Runs before the members are destroyed, so both agents are still in their slots while the
  // singletons are cleared.
  void TearDown() override {
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
  }
  // Runs one request through a page and returns the raw bytes it wrote, headers included. The
  // request is local to the call and outlives handleRequest, so threads can call this at the same
  // time without sharing a request.
  static std::string Serve(KxHttpRequestHandler& page, const std::string& query) {
    FakeBlockPageRequest request(query);
    return kxtest::Written([&](KxBStream& s) { page.handleRequest(request.Get(), s); });
  }
  static std::string Session(unsigned long id) { return "kx-session=" + std::to_string(id); }
  static std::string IdText(unsigned long id) { return std::to_string(id); }
  // Flattens the counters to "name=value " pairs in the order the page reports them, for example
  // "m_blockEntryZero=1 m_totalRequests=3 ". Comparing the whole string also catches a counter
  // that is added, dropped or moved, and the expected text needs the trailing space.
  static std::string Reported(kstr::diag::KxInspectable& page) {
    kstr::diag::KxInspector inspector;
    page.HandleInspection(inspector);
    std::string out;
    for (const auto& [name, value] : inspector.GetValues()) out += name + "=" + value + " ";
    return out;
  }

  // The order of these members matters: m_tree is built from m_dir.path(), and each slot takes the
  // address of the agent declared just before it. Destruction runs in reverse, so a slot goes away
  // before its agent.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  SessionPolicyAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  StartRecordingQuotaAgent m_quota;
  kxtest::ScopedSingleton<KxQuotaAgent> m_quotaSlot{&m_quota};
};

TEST_F(FollowUpPagesTest, ContinueRedirectsAndRecordsOnlyWhereAllowed) {
  KxHttpContinue page;
  kxtest::LogCapture log("FilteringService.BlockPages");
  const unsigned long id =
      BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).User("LDAP://dc/bob").Url("http://cont.example/a b").Add();
  // A second continue on the same session works as well.
  for (int i = 0; i < 2; ++i) {
    // The trailing "xyz" shows that the session number is read up to the first character that is
    // not a digit. The space in the URL reaches the Location header as it is.
    EXPECT_EQ(Serve(page, Session(id) + "xyz"), "HTTP/1.0 302 Moved\r\nLocation: http://cont.example/a b\r\n\r\n");
  }
  EXPECT_EQ(m_policy.Calls(), (std::vector<std::string>{"continued LDAP://dc/bob@10.1.2.3",
                                                        "continued LDAP://dc/bob@10.1.2.3"}));

  struct Row {
    KxPolicyDefs::KxBlockingMode mode;
    KxDisposition::eDisposition code;
  };
  // The first three rows fail on the mode and the last four on the disposition code, although
  // their mode is CONTINUE. Both must fit before the page redirects.
  const std::vector<Row> refused{
      {KxPolicyDefs::BLOCK, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::QUOTA, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::DEFER, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::NETWORK_BANDWIDTH_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::FILE_TYPE_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::CLOUD_APPLICATION_BLOCKED},
  };
  for (const Row& row : refused) {
    const unsigned long other = BlockEntryBuilder().Mode(row.mode).Code(row.code).Add();
    const std::string answer = Serve(page, Session(other));
    // The file name is matched by its ending, so the check holds for whichever frame the mode or
    // code selects, while the number proves that the page belongs to this entry.
    EXPECT_NE(answer.find("Frame.html:" + IdText(other)), std::string::npos) << row.mode << " " << row.code << answer;
  }
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "!continueOn - Rerouting back to the BlockOption handler"));

  // The any address goes to the options page too, counted apart.
  for (const char* any : {"0.0.0.0", "::"}) {
    // The mode is CONTINUE, so the address is the one thing that keeps these entries from being
    // redirected.
    const unsigned long bad = BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Address(KxInetAddress(any)).Add();
    EXPECT_EQ(Serve(page, Session(bad)).rfind("HTTP/1.0 200 OK", 0), 0u) << any;
  }
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error : Bad IP Address"));
  // Still the two calls from the opening loop: neither the seven refusals nor the two bad
  // addresses reached the agent.
  EXPECT_EQ(m_policy.Calls().size(), 2u);

  // Sessions: no number gives message 30, an unknown one 31.
  for (const char* query : {"", "kx-session=", "kx-session=0", "kx-session=abc"}) {
    EXPECT_NE(Serve(page, query).find("M30"), std::string::npos) << query;
  }
  EXPECT_NE(Serve(page, "kx-session=12345").find("M31"), std::string::npos);
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error : blockEntryId == 0"));

  // The total counts every request, served or not: 2 redirects + 7 refusals + 2 bad addresses + 4
  // without a number + 1 unknown = 16.
  EXPECT_EQ(Reported(page),
            "m_invalidIP=2 m_noContinue=7 m_blockEntryZero=4 m_blockEntryTimedOut=1 m_totalRequests=16 ");
  std::ostringstream errors, five;
  page.PrintSelf(errors, KxPrintSelf::eErrors);
  // Level 5 prints the heading alone, without the total or the closing blank line that the error
  // level adds.
  page.PrintSelf(five, static_cast<KxPrintSelf::PrintSelfLevel>(5));
  EXPECT_EQ(errors.str(),
            "HttpContinue\r\n  block entry zero: 4\r\n  block entry timed out: 1\r\n  total requests: 16\r\n\r\n");
  EXPECT_EQ(five.str(), "HttpContinue\r\n");
  std::ostringstream details;
  page.PrintSelf(details, KxPrintSelf::eDetails);
  // The two counters missing at the error level appear here, ahead of the rest. Only the start of
  // the text is compared.
  EXPECT_EQ(details.str().rfind("HttpContinue\r\n  invalid IP Address: 2\r\n  Continue not on: 7\r\n", 0), 0u);
}

TEST_F(FollowUpPagesTest, QuotaFrameAndQuotaTime) {
  KxHttpQuotaBlockMessage frame;
  KxHttpQuota quota;
  kxtest::LogCapture log("FilteringService.BlockPages");
  // Any entry gets the frame, whatever its mode.
  const unsigned long blocked = BlockEntryBuilder().Mode(KxPolicyDefs::BLOCK).Add();
  EXPECT_EQ(Serve(frame, Session(blocked)),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF8\r\n\r\nquotaFrame.html:" + IdText(blocked));
  EXPECT_NE(Serve(frame, "kx-session=0").find("M30"), std::string::npos);
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "blockEntryId == 0"));
  // Together with the check above, this pins the frame's wording: it logs the zero session without
  // the "Error : " prefix that the continue page uses.
  EXPECT_FALSE(log.Has(kstr::diag::LV_ERROR, "Error : blockEntryId == 0"));
  EXPECT_NE(Serve(frame, "kx-session=999").find("M31"), std::string::npos);
  EXPECT_EQ(Reported(frame), "m_blockEntryZero=1 m_blockEntryTimedOut=1 m_totalRequests=3 ");

  // The first use starts quota time after the redirect; later uses only redirect.
  const unsigned long id = BlockEntryBuilder().Mode(KxPolicyDefs::QUOTA).User("LDAP://dc/q").Url("http://q.example/").Add();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Serve(quota, Session(id)), "HTTP/1.0 302 Moved\r\nLocation: http://q.example/\r\n\r\n");
  }
  EXPECT_EQ(m_quota.Calls(), (std::vector<std::string>{"LDAP://dc/q@10.1.2.3"}));
  // The frame was already served for this entry, yet quota time still starts here, so showing the
  // frame does not use up the entry's first start.
  Serve(quota, Session(blocked));  // any mode starts it
  EXPECT_EQ(m_quota.Calls().size(), 2u);

  // The any address: the block message page, no redirect, no quota time.
  const unsigned long any = BlockEntryBuilder().Mode(KxPolicyDefs::QUOTA).Address(KxInetAddress("0.0.0.0")).Add();
  // The mode is QUOTA and the entry is fresh, so without the address check this request would
  // redirect and start quota time.
  EXPECT_EQ(Serve(quota, Session(any)), "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF8\r\n\r\nblock.html:" + IdText(any));
  EXPECT_EQ(m_quota.Calls().size(), 2u);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Exception : Rerouting to main block page."));
  EXPECT_NE(Serve(quota, "kx-session=").find("M30"), std::string::npos);

  std::ostringstream errors, general;
  quota.PrintSelf(errors, KxPrintSelf::eErrors);
  quota.PrintSelf(general, KxPrintSelf::eGeneral);
  // Unlike the continue page, this one lists invalid addresses at the error level already. The
  // total is 2 redirects + 1 for the blocked entry + 1 bad address + 1 without a number = 5.
  EXPECT_EQ(errors.str(),
            "HttpQuota\r\n  block entry zero: 1\r\n  block entry timed out: 0\r\n  invalid IP Address: 1\r\n"
            "  total requests: 5\r\n\r\n");
  EXPECT_EQ(general.str(), "HttpQuota\r\n  total requests: 5\r\n\r\n");
  EXPECT_EQ(Reported(quota), "m_blockEntryZero=1 m_blockEntryTimedOut=0 m_invalidIP=1 m_totalRequests=5 ");
}

// Eight requests for the same entry compete for its first use. Testing and marking that first use
// must be one atomic step, or two threads could both see it as unused and start quota time twice.
TEST_F(FollowUpPagesTest, RacingQuotaRequestsStartQuotaTimeOnce) {
  KxHttpQuota quota;
  const unsigned long id = BlockEntryBuilder().Mode(KxPolicyDefs::QUOTA).Add();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { Serve(quota, Session(id)); });
  // The joins must come before the count is read, since a thread still running could add a call
  // later.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m_quota.Calls().size(), 1u);
}

TEST_F(FollowUpPagesTest, GuessedSessionsGetTheTimeoutPageAndChangeNothing) {
  // Someone who saw one session number (their own) guesses its neighbours
  // and the other users' numbers by its layout.
  KxHttpContinue continuePage;
  KxHttpQuota quota;
  KxHttpPasswordOverride password;
  // This entry is added first, so the two entries below take the places right after it, which is
  // what steps 1 and 2 in the loop aim at.
  const unsigned long mine = BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Add();
  BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).User("LDAP://dc/victim").Add();
  BlockEntryBuilder().Mode(KxPolicyDefs::QUOTA).User("LDAP://dc/victim").Add();
  // Neighbours, and the next sequence numbers with every random byte (the
  // old layout: 24-bit sequence, one random byte sign-extended).
  std::vector<unsigned long> guesses{mine + 1, mine - 1, mine ^ 1ul};
  for (unsigned long step = 1; step <= 2; ++step) {
    for (int byte = 0; byte < 256; ++byte) {
      // The cast to a signed 32-bit value makes bytes from 0x80 up negative, so widening fills the
      // upper bits with ones. With a 64-bit unsigned long, byte 0x01 gives 0x01000000 and byte
      // 0x80 gives 0xFFFFFFFF80000000. The low 24 bits then come from the sequence number.
      const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>(byte) << 24);
      guesses.push_back(((mine + step) & 0xFFFFFFul) | static_cast<unsigned long>(static_cast<std::int64_t>(high)));
    }
  }
  for (unsigned long guess : guesses) {
    for (KxHttpRequestHandler* page : std::vector<KxHttpRequestHandler*>{&continuePage, &quota, &password}) {
      // The password is the one the PasswordOverride test gets accepted, so a guess that hit an
      // entry would leave a call in the policy agent. The other two pages are sent the parameter
      // as well, which lets one loop drive all three.
      const std::string answer = Serve(*page, Session(guess) + "&kx-password=Basic-czNjcmV0");
      EXPECT_NE(answer.find("M31"), std::string::npos) << guess << answer;
    }
  }
  EXPECT_TRUE(m_policy.Calls().empty());
  EXPECT_TRUE(m_quota.Calls().empty());
}

TEST_F(FollowUpPagesTest, PostponeSendsTheBookmarkRedirectAndOneRecord) {
  kxtest::RecordingLogAgent logAgent;
  // Declared after logAgent so that it is destroyed first, while the agent still exists.
  kxtest::ScopedSingleton<KxLogAgent> logSlot(&logAgent);
  KxHttpPostpone page;
  // Ends right after "kx-cat=", so each expectation below supplies the category itself.
  const std::string bookmark = "HTTP/1.0 302 Moved\r\nLocation: http://www.kestrion.com/bookmark_add.pperl?kx-save=Postpone&kx-cat=";
  const unsigned long cont = BlockEntryBuilder()
                                 .Mode(KxPolicyDefs::CONTINUE)
                                 .Category(66)
                                 .User("LDAP://dc/p")
                                 .Url("http://a.example/x?y=1")
                                 .Add();
  // The category in the redirect comes from the query, not the entry: it stays empty here although
  // the entry has category 66. The bounce URL is percent-encoded down to its dots, so "a.example"
  // becomes "a%2Eexample".
  EXPECT_EQ(Serve(page, Session(cont)),
            bookmark + "&kx-lang=0&kx-bounce=http%3A%2F%2Fa%2Eexample%2Fx%3Fy%3D1&comments=\r\n\r\n");
  const unsigned long defer = BlockEntryBuilder().Mode(KxPolicyDefs::DEFER).Url("http://d.example/").Add();
  EXPECT_EQ(Serve(page, Session(defer) + "&kx-cat=66&comments=a%20b%26c"),
            bookmark + "66&kx-lang=0&kx-bounce=http%3A%2F%2Fd%2Eexample%2F&comments=a%20b%26c\r\n\r\n");
  // A "kx-cat" with CR and LF cannot add a header line.
  const std::string injected = Serve(page, Session(defer) + "&kx-cat=%0D%0AX:%20y");
  EXPECT_EQ(injected.find("\r\nX:"), std::string::npos) << injected;
  // The colon was sent raw and comes back as %3A, which shows that the value is encoded again on
  // the way out and not copied from the query.
  EXPECT_NE(injected.find("kx-cat=%0D%0AX%3A%20y&"), std::string::npos) << injected;

  const std::vector<KxLogRequest> logged = logAgent.Logged();
  // One record for each of the three redirects, the one with the odd category included.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].getDisposition(), 1039u);
  EXPECT_EQ(logged[0].getUrl(), "http://a.example/x?y=1");
  EXPECT_EQ(logged[0].getSourceAddress().ToString(), "10.1.2.3");
  // The record takes its category from the block entry, although the redirect for the same request
  // carried an empty one.
  EXPECT_EQ(logged[0].getCategory(), 66);
  EXPECT_EQ(logged[0].getUsername(), "LDAP://dc/p");

  struct Row {
    KxPolicyDefs::KxBlockingMode mode;
    KxDisposition::eDisposition code;
  };
  // Postponing accepts CONTINUE and DEFER, so those modes appear here only with codes that rule it
  // out. The first three rows fail on the mode.
  const std::vector<Row> refused{
      {KxPolicyDefs::BLOCK, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::QUOTA, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::PERMIT, KxDisposition::CATEGORY_BLOCKED},
      {KxPolicyDefs::DEFER, KxDisposition::NETWORK_BANDWIDTH_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED},
      {KxPolicyDefs::DEFER, KxDisposition::FILE_TYPE_BLOCKED},
      {KxPolicyDefs::CONTINUE, KxDisposition::CLOUD_APPLICATION_BLOCKED},
  };
  for (const Row& row : refused) {
    const unsigned long other = BlockEntryBuilder().Mode(row.mode).Code(row.code).Add();
    EXPECT_NE(Serve(page, Session(other)).find("Frame.html:" + IdText(other)), std::string::npos) << row.mode;
  }
  EXPECT_NE(Serve(page, "kx-session=0").find("M30"), std::string::npos);
  EXPECT_NE(Serve(page, "kx-session=4242").find("M31"), std::string::npos);
  // The seven refusals and the two bad sessions wrote no record.
  EXPECT_EQ(logAgent.Logged().size(), 3u);
  // 3 redirects + 7 refusals + 1 zero session + 1 unknown session = 12.
  EXPECT_EQ(Reported(page), "m_notPostpone=7 m_blockEntryZero=1 m_blockEntryTimedOut=1 m_totalRequests=12 ");
  std::ostringstream details;
  page.PrintSelf(details, KxPrintSelf::eDetails);
  EXPECT_EQ(details.str(),
            "HttpPostpone\r\n  Postpone not on: 7\r\n  block entry zero: 1\r\n  block entry timed out: 1\r\n"
            "  total requests: 12\r\n\r\n");
}

TEST_F(FollowUpPagesTest, PasswordOverride) {
  KxHttpPasswordOverride page;
  const unsigned long id = BlockEntryBuilder().User("LDAP://dc/o").Url("http://b.example/").Add();
  // "s3cret" accepted, "wrong" rejected with the alert page byte for byte.
  EXPECT_EQ(Serve(page, Session(id) + "&kx-password=Basic-czNjcmV0"),
            "HTTP/1.0 302 Moved\r\nLocation: http://b.example/\r\n\r\n");
  EXPECT_EQ(Serve(page, Session(id) + "&kx-password=Basic-d3Jvbmc="),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>\r\n\r\n<meta http-equiv=\"Content-Type\" "
            "content=\"text/html; charset=UTF8\">\r\n\r\n<head></head><body text=black bgcolor=white>"
            "<script language=\"JavaScript1.1\">parent.history.back();alert(\"M34\");</script></body></html>");
  // "Basic-" alone passes an empty password on; other prefixes get no answer at all.
  Serve(page, Session(id) + "&kx-password=Basic-");
  // The prefix is matched with its case, so "basic-" is treated like a missing prefix: the answer
  // is empty and the agent is not asked, as the list of three calls below confirms.
  EXPECT_EQ(Serve(page, Session(id) + "&kx-password=basic-czNjcmV0"), "");
  EXPECT_EQ(Serve(page, Session(id) + "&kx-password=czNjcmV0"), "");
  EXPECT_EQ(m_policy.Calls(), (std::vector<std::string>{"password LDAP://dc/o@10.1.2.3 s3cret",
                                                        "password LDAP://dc/o@10.1.2.3 wrong",
                                                        "password LDAP://dc/o@10.1.2.3 "}));

  // The any address: the block message page, without the password.
  const unsigned long any = BlockEntryBuilder().Address(KxInetAddress("::")).Add();
  // The address is checked before the password, so even the accepted password brings the block
  // page and no call.
  EXPECT_EQ(Serve(page, Session(any) + "&kx-password=Basic-czNjcmV0"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF8\r\n\r\nblock.html:" + IdText(any));
  EXPECT_EQ(m_policy.Calls().size(), 3u);
  EXPECT_NE(Serve(page, "kx-password=Basic-czNjcmV0").find("M30"), std::string::npos);
  EXPECT_NE(Serve(page, "kx-session=77").find("M31"), std::string::npos);

  // A page in Latin-1: the byte E9 reaches the agent as UTF-8.
  m_tree.Write("en", "Custom", "master.html", "<meta content=\"text/html; charset=iso-8859-1\">");
  // Loading again makes the handler take up the charset of the page just written. The block entry
  // from the start of the test stays valid across the reload.
  KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
  // The agent compares bytes exactly, so the redirect below proves the conversion: a raw E9 would
  // not equal C3 A9 and would bring the alert page.
  m_policy.m_acceptedPassword = "\xC3\xA9";
  EXPECT_EQ(Serve(page, Session(id) + "&kx-password=Basic-6Q==").rfind("HTTP/1.0 302 Moved", 0), 0u);
  // The nine requests are 5 with the first entry before the reload, 1 bad address, 1 without a
  // session, 1 unknown session and 1 after the reload. Wrong passwords and missing prefixes raise
  // the total but none of the other counters.
  EXPECT_EQ(Reported(page),
            "m_blockEntryZero=1 m_blockEntryTimedOut=1 m_invalidIP=1 m_totalRequests=9 m_insecureRefused=0 ");
}

}  // namespace
