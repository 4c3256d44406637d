// Sessions, post-decision handling and the block-page response of the
// policy agent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KxBlockEntry.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgentTestWorld.h"
#include "LogCapture.h"

namespace {

using kxtest::KitCategoryAgent;
using kxtest::KitCloudPolicy;
using kxtest::KitPolicy;
using kxtest::KitStateAgent;
typedef KxDisposition D;
// The tests' fixed clock, Monday 10:00. Session ends and record starts are written as offsets from
// it, so an expected value is plain arithmetic, and kNow - 11 * 3600 falls on the day before.
constexpr std::time_t kNow = kxtest::kAgentWorldMonday;

// Fixture for sessions taken up through the agent's own calls rather than through a lookup. The
// world supplies the agent, its policy cache and the scripted state server, and the tests check
// what was written to those two.
class PolicyAgentSessionTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  KxUser m_ann{L"WinNT://corp/ann"};
};

// Takes up a continue session three ways: with the state server off, with a record already held
// there, and with the server failing to store one.
TEST_F(PolicyAgentSessionTest, UserContinuedLocallyAndThroughTheStateServer) {
  m_agent.userContinued(m_ann, m_source);
  // With the state server off the session is purely local: it ends 60 seconds after kNow and the
  // server is not read at all.
  EXPECT_EQ(kNow + 60, m_agent.Cache().Entry().GetContinueTimeout());
  EXPECT_EQ(0, m_state.Gets());

  m_state.SetOn(true);
  KitStateAgent::Record other;
  // The record runs from kNow - 10 for 30 seconds, so it ends at kNow + 20.
  other.start = kNow - 10;
  other.duration = 30;  // ends sooner than ours would
  m_state.Store("WinNT://corp/ann", "_confirm", other);
  m_agent.userContinued(m_ann, m_source);
  // The session already on the server wins even though it ends earlier: the local end becomes kNow
  // + 20 rather than kNow + 60, and nothing is written back.
  EXPECT_EQ(kNow + 20, m_agent.Cache().Entry().GetContinueTimeout());
  EXPECT_EQ(0, m_state.Sets());

  kxtest::LogCapture log("FilteringService.Policies.Lookup");
  KxUser bob(L"WinNT://corp/bob");
  // Bob has no record on the server, so the agent has to store one. Both scripted attempts time
  // out, which makes the whole exchange run twice.
  m_state.ScriptSets({KxStateAgent::MSG_TIMED_OUT, KxStateAgent::MSG_TIMED_OUT});
  // Ann's steps have already read from the server, so the reads for bob are measured from here.
  const int gets = m_state.Gets();
  m_agent.userContinued(bob, m_source);
  // A retry repeats the read as well as the write: two attempts give two gets and two sets, and
  // one ", trying twice." line for each timeout.
  EXPECT_EQ(gets + 2, m_state.Gets());
  EXPECT_EQ(2, m_state.Sets());
  int trying = 0;
  for (const std::string& line : log.Lines()) trying += line.find(", trying twice.") != std::string::npos;
  EXPECT_EQ(2, trying);
}

// Covers which key a session is stored under, and the rule that a quota session does not carry
// over into the next day.
TEST_F(PolicyAgentSessionTest, KeysAndQuotaFromYesterday) {
  m_state.SetOn(true);
  KxUser nobody{KxWString()};
  m_agent.userContinued(nobody, m_source);
  // An account override is keyed by the source address even though ann has a name, because it says
  // who is using that address. The account itself travels in the record's name field.
  m_agent.setUserAccountOverride(m_ann, m_source, 300);
  const std::vector<std::string> keys = m_state.Keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ("10.1.1.1_confirm", keys.front());
  EXPECT_EQ("10.1.1.1_reauth", keys.back());
  KitStateAgent::Record r;
  ASSERT_TRUE(m_state.Find("10.1.1.1", "_reauth", r));
  EXPECT_EQ("WinNT://corp/ann", r.name);

  KitStateAgent::Record yesterday;
  yesterday.start = kNow - 11 * 3600;  // 23:00 the day before
  // Twelve hours from 23:00 end at 11:00 today, an hour after kNow. The record has therefore not
  // expired, and it is the start on the previous day that keeps it from counting.
  yesterday.duration = 12 * 3600;
  m_state.Store("WinNT://corp/ann", "_quota", yesterday);
  EXPECT_FALSE(m_agent.userInQuotaSession(m_ann, m_source));
  KitStateAgent::Record today;
  // Started a minute ago for 600 seconds, so it ends at kNow + 540, which is the timeout reported
  // below.
  today.start = kNow - 60;
  today.duration = 600;
  m_state.Store("WinNT://corp/ann", "_quota", today);
  EXPECT_TRUE(m_agent.userInQuotaSession(m_ann, m_source));
  EXPECT_EQ(kNow + 540, m_agent.GetUsersLastQuotaSessionTimeout(m_ann, m_source));
}

// Reconciles a password override held both locally and on the state server, where the later end
// wins in either direction, and then tries a wrong and a right password.
TEST_F(PolicyAgentSessionTest, PasswordOverrides) {
  m_state.SetOn(true);
  m_agent.Passwords().m_enabled = true;
  KitStateAgent::Record server;
  // The server's override ends at kNow + 90, well before the local one at kNow + 500.
  server.start = kNow - 10;
  server.duration = 100;
  m_state.Store("WinNT://corp/ann", "_pwOverride", server);
  m_agent.Cache().Entry().SetPasswordOverrideTimeout(kNow + 500);
  // The local end is the later one, so the call returns false and writes to the server instead.
  // The record is restarted at kNow with a duration of 500, so that both sides end together.
  EXPECT_FALSE(m_agent.checkUserInPasswordOverride(m_ann, m_source, nullptr));
  KitStateAgent::Record extended;
  ASSERT_TRUE(m_state.Find("WinNT://corp/ann", "_pwOverride", extended));
  EXPECT_EQ(kNow, extended.start);
  EXPECT_EQ(500u, extended.duration);

  // With the local override cleared, the same call goes the other way: it returns true and takes
  // the end it had just stored, kNow + 500, back into the cache entry.
  m_agent.Cache().Entry().SetPasswordOverrideTimeout(0);
  EXPECT_TRUE(m_agent.checkUserInPasswordOverride(m_ann, m_source, nullptr));
  EXPECT_EQ(kNow + 500, m_agent.Cache().Entry().GetPasswordOverrideTimeout());

  // Baselines for the wrong password, which must be turned down before the state server is read or
  // the cache is called.
  const int gets = m_state.Gets();
  const std::size_t calls = m_agent.Cache().Calls().size();
  EXPECT_FALSE(m_agent.tryPasswordOverride(m_ann, m_source, KxUTF8String("wrong")));
  EXPECT_EQ(gets, m_state.Gets());
  EXPECT_EQ(calls, m_agent.Cache().Calls().size());
  EXPECT_TRUE(m_agent.tryPasswordOverride(m_ann, m_source, KxUTF8String("open")));
  // The right password starts a new override of 600 seconds from kNow, replacing the end at kNow +
  // 500 that was still held.
  EXPECT_EQ(kNow + 600, m_agent.Cache().Entry().GetPasswordOverrideTimeout());
}

// Follows an account override through its three homes, the cache entry, the address map and the
// state server's record, first when it is set and then when it is cancelled.
TEST_F(PolicyAgentSessionTest, AccountOverrides) {
  // The timeout reads as 0 while account overrides are disabled and as 900 once they are enabled,
  // so 0 means that none is on offer.
  EXPECT_EQ(0u, m_agent.getUserAccountOverrideTimeout(m_ann, m_source));
  m_agent.Accounts().m_enabled = true;
  EXPECT_EQ(900u, m_agent.getUserAccountOverrideTimeout(m_ann, m_source));

  m_state.SetOn(true);
  // Each override gets a fresh cancel key, kept in the map and the state
  // server's record, with the override's own lifetime.
  const std::uint64_t first = m_agent.setUserAccountOverride(m_ann, m_source, 300);
  // Same user, source and duration as the call before. The key must differ all the same, and the
  // map and the record must hold this later one.
  const std::uint64_t key = m_agent.setUserAccountOverride(m_ann, m_source, 300);
  EXPECT_NE(0u, key);
  EXPECT_NE(first, key);
  KxUserMap::userAuth_t entry;
  ASSERT_TRUE(KxOverrideUserMap::Itself().GetUserAuth(m_source, entry));
  EXPECT_EQ(key, entry.cancelKey);
  EXPECT_EQ(kNow + 300, entry.timeout);
  KitStateAgent::Record r;
  ASSERT_TRUE(m_state.Find("10.1.1.1", "_reauth", r));
  EXPECT_EQ(key, r.cancelKey);

  // A duration of 0 cancels, and the returned key is 0. The cache entry is made to end at kNow and
  // the map entry goes away.
  EXPECT_EQ(0u, m_agent.setUserAccountOverride(m_ann, m_source, 0));  // cancel
  EXPECT_EQ(kNow, m_agent.Cache().Entry().GetUserAccountOverrideTimeout());
  KxWString who;
  EXPECT_FALSE(KxOverrideUserMap::Itself().Get(m_source, who, 0));
  ASSERT_TRUE(m_state.Find("10.1.1.1", "_reauth", r));
  // The server's record is not deleted on a cancel. It is rewritten to end exactly now with a
  // cancel key of 0, so it can still be found but has run out.
  EXPECT_EQ(kNow, r.start + static_cast<std::time_t>(r.duration));
  EXPECT_EQ(0u, r.cancelKey);
}

// Fixture for what happens after the policy has decided. It gives two hosts fixed categories, 200
// for the board and 300 for the other, so a test picks its case by the policy it installs.
class PolicyAgentPostTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  PolicyAgentPostTest() {
    KitCategoryAgent::Answer board;
    board.numbers = {200};
    m_categories.Script("http://board.example.test/", board);
    KitCategoryAgent::Answer cont;
    cont.numbers = {300};
    m_categories.Script("http://cont.example.test/", cont);
    m_agent.Data().SetSessionSettings(60, false, false);
  }
};

TEST_F(PolicyAgentPostTest, BlockPosts) {
  // The getter returns a reference, so this assignment changes the setting itself: posts to
  // category 200 are now blocked.
  KxQRMSvrIniParameters::getBlockMessageBoardPosts() = {200};
  KxDisposition post, get;
  Lookup("http://board.example.test/", post, KxPolicyAgent::POST);
  EXPECT_TRUE(post.m_blockRequest);
  // The policy in force permits category 200, as the GET below shows. The block comes from the
  // request method alone, and it is logged as a keyword block with "Post" as the keyword.
  EXPECT_EQ(D::KEYWORD_BLOCKED, post.m_loggingDisposition);
  EXPECT_EQ("Post", post.m_keyword);  // no keyword match entry: kept
  EXPECT_EQ(200, post.m_blockCategory.getNumber());
  Lookup("http://board.example.test/", get, KxPolicyAgent::GET);
  EXPECT_FALSE(get.m_blockRequest);
  // Once the policy itself blocks 200, its own disposition stands and the post rule does not
  // replace it with KEYWORD_BLOCKED.
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200)));
  KxDisposition blocked;
  Lookup("http://board.example.test/", blocked, KxPolicyAgent::POST);
  EXPECT_EQ(D::CATEGORY_BLOCKED, blocked.m_loggingDisposition);
}

// A session that is still running turns a continue or quota block into a permit. The later steps
// call HandleLoggingDispositions directly to set the two flags that restrict this.
TEST_F(PolicyAgentPostTest, HeldSessions) {
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::CONTINUE)));
  // The session ends 30 seconds after the lookup's time, so the continue block is lifted and
  // logged as CONTINUE_USER_NOT_BLOCKED.
  m_agent.Cache().Entry().SetContinueTimeout(kNow + 30);
  KxDisposition cont;
  Lookup("http://cont.example.test/", cont);
  EXPECT_FALSE(cont.m_blockRequest);
  EXPECT_EQ(D::CONTINUE_USER_NOT_BLOCKED, cont.m_loggingDisposition);

  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::QUOTA)));
  // The continue session set above is still there, but a quota block is answered from the quota
  // timeout and logged with the quota code.
  m_agent.Cache().Entry().SetQuotaTimeout(kNow + 30);
  KxDisposition quota;
  Lookup("http://cont.example.test/", quota);
  EXPECT_EQ(D::QUOTA_USER_NOT_BLOCKED, quota.m_loggingDisposition);

  // A cloud-application policy that matched keeps the continue block.
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::CONTINUE)));
  KxDisposition disp;
  disp.m_blockRequest = true;
  disp.m_blockResponse.SetBlockingMode(KxPolicyDefs::CONTINUE);
  // This is a copy of the cache entry. Later changes to the cache do not reach it, which is why it
  // is copied again after the password override is set.
  KxPolicyCacheEntry entry = m_agent.Cache().Entry();
  KxUser user{KxWString()};
  // The first flag says that a cloud-application policy matched. The continue session in the entry
  // would otherwise lift this block.
  EXPECT_FALSE(m_agent.HandleLoggingDispositions(true, false, false, m_source, kNow, entry, user, disp, nullptr));
  EXPECT_TRUE(disp.m_blockRequest);

  // Security override: 1057, no password override lifts it; a held
  // continue still does.
  m_agent.Cache().Entry().SetPasswordOverrideTimeout(kNow + 30);
  entry = m_agent.Cache().Entry();
  KxDisposition sec;
  sec.m_blockRequest = true;
  sec.m_loggingDisposition = D::CATEGORY_BLOCKED;
  // The second flag is the security override. The password override runs until kNow + 30, yet the
  // block stays and its code changes from CATEGORY_BLOCKED to SECURITY_OVERRIDE_BLOCKED.
  m_agent.HandleLoggingDispositions(false, true, false, m_source, kNow, entry, user, sec, nullptr);
  EXPECT_TRUE(sec.m_blockRequest);
  EXPECT_EQ(D::SECURITY_OVERRIDE_BLOCKED, sec.m_loggingDisposition);
  KxDisposition held;
  held.m_blockRequest = true;
  held.m_blockResponse.SetBlockingMode(KxPolicyDefs::CONTINUE);
  m_agent.HandleLoggingDispositions(false, true, false, m_source, kNow, entry, user, held, nullptr);
  EXPECT_EQ(D::CONTINUE_USER_NOT_BLOCKED, held.m_loggingDisposition);
}

// The state server may learn during a lookup that somebody else has signed in at this address. The
// lookup must then stop and have the caller repeat it for the new user, rather than block the old
// one.
TEST_F(PolicyAgentPostTest, ReauthOnAnotherServerAsksAgain) {
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300)));
  KxUserMap::userAuth_t auth;
  auth.name = L"WinNT://corp/boss";
  auth.duration = 600;
  // An end at kNow + 500 with a duration of 600 puts the start at kNow - 100, the start time
  // passed to the cache in the last check.
  auth.timeout = kNow + 500;
  m_state.SetReauth(true);
  // Stands in for the state server's answer by filling the override map while the lookup is under
  // way. The record is captured by value, so the callback does not depend on the local variable.
  m_state.m_onReauth = [this, auth] { KxOverrideUserMap::Itself().SetUserAuth(m_source, auth); };
  KxDisposition disp;
  disp.m_cloudAppId = 77;
  disp.m_blockedByTFTCode = 3;
  KxUrl url("http://cont.example.test/");
  bool logProtocol = false;
  // The map is shared by the whole process, so the test compares sizes instead of expecting an
  // empty map.
  const std::size_t blocks = KxBlockMap::Itself().Size();
  EXPECT_EQ(KxPolicyAgent::REDO_WITH_NEW_USER,
            m_agent.lookup(url, m_user, m_source, KxPolicyAgent::GET, disp, logProtocol, {}, {}, "", nullptr));
  // The policy blocks category 300, but a lookup that is to be redone must leave no trace of it:
  // no block, no response and no block map entry.
  EXPECT_FALSE(disp.m_blockRequest);
  EXPECT_EQ("", disp.m_responseData);
  EXPECT_EQ(blocks, KxBlockMap::Itself().Size());
  const std::vector<std::string> calls = m_agent.Cache().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("UserOverrodeAccount WinNT://corp/boss " + std::to_string(kNow - 100) + " 600", calls.back());
}

// Lifts quota and continue blocks with sessions known only to the state server, and checks in the
// counters that the server is asked just when it has to be.
TEST_F(PolicyAgentPostTest, SessionsHeldOnAnotherServer) {
  KitStateAgent::Record quota;
  // Ends at kNow + 500 with 7 used, against 3 used locally.
  quota.start = kNow - 100;
  quota.duration = 600;
  quota.timeUsed = 7;
  m_quota.m_used = 3;

  // Not in quota there: the block stays; a matched cloud-application
  // policy asks nobody.
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::QUOTA, D::QUOTA_USER_BLOCKED)));
  KxDisposition still;
  Lookup("http://cont.example.test/", still);
  EXPECT_TRUE(still.m_blockRequest);
  EXPECT_EQ(D::QUOTA_USER_BLOCKED, still.m_loggingDisposition);
  EXPECT_EQ(1, m_state.QuotaCalls());
  m_state.SetInQuota(true, quota);
  KxDisposition cloud;
  cloud.m_blockRequest = true;
  cloud.m_loggingDisposition = D::QUOTA_USER_BLOCKED;
  // The third argument says that a cloud-application policy matched. The server would now report a
  // session, but it is not asked, so the call count stays at 1 and the block stays too.
  m_agent.HandleStateServerExistingQuotaSession(m_user, m_source, true, cloud);
  EXPECT_TRUE(cloud.m_blockRequest);
  EXPECT_EQ(1, m_state.QuotaCalls());

  // In quota there: unblocked, the local session ends with the other one,
  // and the larger time used is taken (never lowered).
  KxDisposition lifted;
  Lookup("http://cont.example.test/", lifted);
  EXPECT_FALSE(lifted.m_blockRequest);
  EXPECT_EQ(D::QUOTA_USER_NOT_BLOCKED, lifted.m_loggingDisposition);
  // The cache is told the server's end, kNow - 100 + 600. The two spaces in the text surround the
  // user's name, which is empty here.
  EXPECT_EQ("UserQuotaed  " + std::to_string(kNow + 500), m_agent.Cache().Calls().back());
  EXPECT_EQ(7, m_quota.m_used.load());
  m_quota.m_used = 9;
  // The previous lookup left a local quota session running to kNow + 500. It has to be cleared, or
  // the next lookup could be answered locally without reaching the server.
  m_agent.Cache().Entry().SetQuotaTimeout(0);
  KxDisposition again;
  Lookup("http://cont.example.test/", again);
  EXPECT_EQ(D::QUOTA_USER_NOT_BLOCKED, again.m_loggingDisposition);
  // The server still reports 7, which is below the local 9, so the local value stays.
  EXPECT_EQ(9, m_quota.m_used.load());

  // A continue session there: unblocked with the local end moved to its end.
  KitStateAgent::Record confirm;
  // Ten seconds into a 60 second session, so its end is kNow + 50.
  confirm.start = kNow - 10;
  confirm.duration = 60;
  m_agent.Cache().SetPolicy(
      new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::CONTINUE, D::CONTINUE_USER_BLOCKED)));
  KxDisposition blocked;
  Lookup("http://cont.example.test/", blocked);
  EXPECT_EQ(D::CONTINUE_USER_BLOCKED, blocked.m_loggingDisposition);
  m_state.SetInConfirm(true, confirm);
  KxDisposition continued;
  Lookup("http://cont.example.test/", continued);
  EXPECT_FALSE(continued.m_blockRequest);
  EXPECT_EQ(D::CONTINUE_USER_NOT_BLOCKED, continued.m_loggingDisposition);
  EXPECT_EQ("UserContinued  " + std::to_string(kNow + 50), m_agent.Cache().Calls().back());
  std::map<std::string, std::string> stats;
  for (const auto& kv : kxtest::Inspect("FilteringService.Policies.PolicyAgent")) stats[kv.first] = kv.second;
  // The three quota checks are the lookups still, lifted and again; the direct call with a matched
  // cloud policy adds none. Two of the three found a session, and the continue check ran for
  // blocked and continued.
  EXPECT_EQ("3", stats["checkQuotaFromStateServer"]);
  EXPECT_EQ("2", stats["quotaFromStateServer"]);
  EXPECT_EQ("2", stats["checkContinueFromStateServer"]);
}

// A run that made the state server's checks and the true-file-type count,
// then handed off at a later wait, and the run after it: each counted once.
TEST_F(PolicyAgentPostTest, SessionChecksCountOnceOverAHandOff) {
  m_state.SetInQuota(true, KitStateAgent::Record());
  // Declared outside the loop because both runs must share it: it carries what the first run has
  // counted over to the second.
  KxOutsideWait::Counted counted;
  for (const auto mode : {KxOutsideWait::Mode::kHandOff, KxOutsideWait::Mode::kWait}) {
    KxOutsideWait::Scope run(mode, &counted);
    KxDisposition quota, confirm, tft;
    // All three start out blocked. The first two handlers act on a logging disposition that names
    // a user block, the third on the true-file-type code.
    quota.m_blockRequest = confirm.m_blockRequest = tft.m_blockRequest = true;
    quota.m_loggingDisposition = D::QUOTA_USER_BLOCKED;
    confirm.m_loggingDisposition = D::CONTINUE_USER_BLOCKED;
    m_agent.HandleStateServerExistingQuotaSession(m_user, m_source, false, quota);
    // No continue session was scripted, so this adds to the number of checks without finding a
    // session.
    m_agent.HandleStateServerExistingContinueSession(m_user, m_source, false, confirm);
    tft.m_blockedByTFTCode = 5;
    KxPolicyCacheEntry entry = m_agent.Cache().Entry();
    m_agent.HandleLoggingDispositions(false, false, false, m_source, kNow, entry, m_user, tft, nullptr);
  }
  std::map<std::string, std::string> stats;
  for (const auto& kv : kxtest::Inspect("FilteringService.Policies.PolicyAgent")) stats[kv.first] = kv.second;
  // Both passes called all three handlers, so without the shared record these would read 2.
  EXPECT_EQ("1", stats["checkQuotaFromStateServer"]);
  EXPECT_EQ("1", stats["quotaFromStateServer"]);
  EXPECT_EQ("1", stats["checkContinueFromStateServer"]);
  EXPECT_EQ("1", stats["trueFileTypeBlocks"]);
}

// One blocked category is enough to block the whole set: 100 with 300 is blocked because of 300,
// while 100 alone is permitted.
TEST_F(PolicyAgentPostTest, CategoryQueryAsksTheUsersPolicy) {
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(300)));
  std::vector<cKXCategory> blocked = {m_categories.createCategory(100, 0), m_categories.createCategory(300, 0)};
  std::vector<cKXCategory> permitted = {m_categories.createCategory(100, 0)};
  EXPECT_TRUE(m_agent.areCategoriesBlocked(m_user, m_source, blocked));
  EXPECT_FALSE(m_agent.areCategoriesBlocked(m_user, m_source, permitted));
}

// Two decisions carry a true-file-type code. One arrives blocked and is lifted by a held continue
// session, the other arrives permitted, and together they must count one block.
TEST_F(PolicyAgentPostTest, TrueFileTypeBlocksCountOnce) {
  KxDisposition disp;
  disp.m_blockRequest = true;
  disp.m_blockedByTFTCode = 5;
  disp.m_blockResponse.SetBlockingMode(KxPolicyDefs::CONTINUE);
  m_agent.Cache().Entry().SetContinueTimeout(kNow + 30);
  KxPolicyCacheEntry entry = m_agent.Cache().Entry();
  KxUser user{KxWString()};
  m_agent.HandleLoggingDispositions(false, false, false, m_source, kNow, entry, user, disp, nullptr);
  EXPECT_FALSE(disp.m_blockRequest);
  KxDisposition permitted;
  permitted.m_blockedByTFTCode = 5;
  m_agent.HandleLoggingDispositions(false, false, false, m_source, kNow, entry, user, permitted, nullptr);
  // Stays empty if the statistic is not listed, so a missing counter fails the check.
  std::string count;
  for (const auto& kv : kxtest::Inspect("FilteringService.Policies.PolicyAgent")) {
    if (kv.first == "trueFileTypeBlocks") count = kv.second;
  }
  EXPECT_EQ("1", count);
}

// A host exempt from keyword blocking has its block lifted, and a keyword block made by the policy
// carries the matched word.
TEST_F(PolicyAgentPostTest, KeywordExemptHostAndKeywordText) {
  KxDisposition disp;
  disp.m_blockRequest = true;
  disp.m_loggingDisposition = D::KEYWORD_BLOCKED;
  m_agent.checkSpecialPostConditions(disp, KxUrl("http://keyword-exempt.invalid/x"));
  EXPECT_FALSE(disp.m_blockRequest);
  // The exemption clears the block but leaves the logging disposition as it was, so the two fields
  // no longer agree and the flag is the one that tells whether the request is blocked.
  EXPECT_EQ(D::KEYWORD_BLOCKED, disp.m_loggingDisposition);

  m_keywords.Script("http://kw.example.test/", 300, "poker");
  m_agent.Cache().SetPolicy(
      new KitPolicy(L"P", KitPolicy::Blocks(300, KxPolicyDefs::BLOCK, D::KEYWORD_BLOCKED)));
  KxDisposition kw;
  Lookup("http://kw.example.test/", kw);
  EXPECT_EQ("poker", kw.m_keyword);
}

// Fixture for the response sent to a blocked client. Category 200 is blocked, and the tests
// compare whole responses, so a changed header or line ending shows up.
class PolicyAgentBlockPageTest : public ::testing::Test, public kxtest::PolicyAgentWorld {
 protected:
  PolicyAgentBlockPageTest() {
    KitCategoryAgent::Answer bad;
    bad.numbers = {200};
    m_categories.Script("http://bad.example.test/x", bad);
    // The same host in the host:port form in which a CONNECT names its target.
    m_categories.Script("bad.example.test:443", bad);
    m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200)));
    m_agent.Data().SetSessionSettings(60, false, false);
    m_agent.shutdown();
    m_agent.init();
    // Set again after init, so the lookups run under this policy whatever the restart does to the
    // cache.
    m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200)));
  }
  // The answer to a blocked CONNECT.
  static std::string ConnectResponse(const std::string& location) {
    // A 403 with a body instead of the 302 that a GET receives. The location appears three times,
    // in the header, in the refresh and in the link, and all three must name the same session.
    return "HTTP/1.0 403 Blocked by Kestrion\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-Control: "
           "no-cache\r\nLocation: " +
           location + "\r\n\r\n<html><head><meta http-equiv=\"refresh\" content=\"0;url=" + location +
           "\"><title>Blocked by Kestrion</title></head><body><h4>You have been blocked by Kestrion.</h4><p>Click "
           "<a href=\"" +
           location + "\">here</a> for details</p></body></html>";
  }
  // Reads the block session id from a response. The conversion stops at the first character that
  // is not a digit, so "kx-session=17" followed by a line end gives 17. Without the mark the
  // result is 0.
  static unsigned long SessionOf(const std::string& response) {
    const std::string mark = "kx-session=";
    const std::size_t at = response.find(mark);
    return at == std::string::npos ? 0 : std::stoul(response.substr(at + mark.size()));
  }
};

TEST_F(PolicyAgentBlockPageTest, BlockedGetAndConnect) {
  KxDisposition disp;
  Lookup("http://bad.example.test/x", disp);
  const unsigned long id = SessionOf(disp.m_responseData);
  EXPECT_EQ("HTTP/1.0 302 Moved\r\nLocation: http://bp.example.test:15871/cgi-bin/blockpage.cgi?kx-session=" +
                std::to_string(id) + "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
            disp.m_responseData);
  // The id in the redirect is the key of the block map entry, which is where the details of the
  // block are kept for the page.
  const auto entry = KxBlockMap::Itself().GetBlockEntry(id);
  ASSERT_TRUE(entry.Get());
  EXPECT_EQ("http://bad.example.test/x", entry->GetUrl());
  EXPECT_EQ(1u, entry->GetCategories().size());
  EXPECT_EQ(1u, entry->GetOriginalCategories().size());
  EXPECT_EQ(D::CATEGORY_BLOCKED, entry->GetDisposition().m_loggingDisposition);
  EXPECT_EQ(1u, m_agent.GetBlockedRateCounter().GetCount());

  m_http.SetSslBlockPageForTests(true);
  KxDisposition ssl;
  Lookup("http://bad.example.test/x", ssl);
  // A result of 0 from find means that the response starts with this text. The scheme changes to
  // https while the port stays 15871.
  EXPECT_EQ(0u, ssl.m_responseData.find("HTTP/1.0 302 Moved\r\nLocation: https://bp.example.test:15871/"));

  m_http.SetSslBlockPageForTests(false);
  KxDisposition connect;
  Lookup("http://bad.example.test/x", connect, KxPolicyAgent::CONNECT);
  // The expected location takes its id from the response itself, so the check fixes everything in
  // it except the id.
  const std::string location =
      "http://bp.example.test:15871/cgi-bin/blockpage.cgi?kx-session=" + std::to_string(SessionOf(connect.m_responseData));
  EXPECT_EQ(ConnectResponse(location), connect.m_responseData);
}

// A client that must authenticate is blocked on CONNECT before its identity is known, yet the
// request is still categorised so that the block entry is complete.
TEST_F(PolicyAgentBlockPageTest, ConnectDemandingAuthentication) {
  SelectiveAuthConfig_wt config;
  // The range covers the test's source address, 10.1.1.1.
  config.selectiveAuthClientList.push_back(
      {KxInetAddress("10.1.1.0"), KxInetAddress("10.1.1.255"), ALWAYS_AUTH_IGNORE_XID});
  KxQRMSvrIniParameters::setSelectiveManualAuthEnabled(true);
  m_agent.GetSelectiveAuthForTests().Load(config);
  const int lookups = m_categories.Lookups();
  KxDisposition disp;
  Lookup("http://bad.example.test/x", disp, KxPolicyAgent::CONNECT);
  EXPECT_EQ(lookups + 1, m_categories.Lookups());  // still categorised
  EXPECT_TRUE(disp.m_blockRequest);
  EXPECT_EQ(D::AUTHENTICATION_REQUIRED_BLOCKED, disp.m_loggingDisposition);
  const unsigned long id = SessionOf(disp.m_responseData);
  const std::string location =
      "http://bp.example.test:15871/cgi-bin/authenticate.cgi?kx-session=" + std::to_string(id);
  EXPECT_EQ(ConnectResponse(location), disp.m_responseData);
  const auto entry = KxBlockMap::Itself().GetBlockEntry(id);
  ASSERT_TRUE(entry.Get());
  EXPECT_EQ(D::AUTHENTICATION_REQUIRED_BLOCKED, entry->GetDisposition().m_loggingDisposition);
  EXPECT_EQ(1u, entry->GetCategories().size());
}

// Checks which page is chosen: authentication keeps its own page even when a user-defined one is
// set, an ordinary block uses the user-defined one, and password override changes the disposition.
TEST_F(PolicyAgentBlockPageTest, UserDefinedPageAuthenticationAndPasswordOverride) {
  KxQRMSvrIniParameters::setUserDefinedBlockPageForTests("http://intranet.example.test/blocked.html");
  // The agent is restarted after the page has been set, and the policy is then installed again for
  // the lookup below.
  m_agent.shutdown();
  m_agent.init();
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200)));
  m_http.SetManAuthPortForTests(15872);
  m_http.SetSslManAuthForTests(true);

  KxDisposition auth;
  auth.m_blockRequest = true;
  auth.m_loggingDisposition = D::AUTHENTICATION_REQUIRED_BLOCKED;
  m_agent.createBlockRedirect(auth, KxUrl("http://x.example.test/"), KxUrl(), m_user, KxPolicyAgent::GET, m_source, {},
                              {});
  EXPECT_EQ(0u, auth.m_responseData.find(
                    "HTTP/1.0 302 Moved\r\nLocation: https://bp.example.test:15872/cgi-bin/authenticate.cgi?kx-session="));

  // The user-defined page gets no session id in its address, but the block is still recorded in
  // the map.
  const std::size_t before = KxBlockMap::Itself().Size();
  KxDisposition page;
  Lookup("http://bad.example.test/x", page);
  EXPECT_EQ("HTTP/1.0 302 Moved\r\nLocation: http://intranet.example.test/blocked.html\r\n\r\n", page.m_responseData);
  EXPECT_EQ(before + 1, KxBlockMap::Itself().Size());

  KxQRMSvrIniParameters::setUserDefinedBlockPageForTests("");
  m_agent.shutdown();
  m_agent.init();
  m_agent.Passwords().m_enabled = true;
  KxDisposition pw;
  pw.m_blockRequest = true;
  pw.m_loggingDisposition = D::CATEGORY_BLOCKED;
  m_agent.createBlockRedirect(pw, KxUrl("http://x.example.test/"), KxUrl(), m_user, KxPolicyAgent::GET, m_source, {},
                              {});
  // With password overrides enabled the redirect changes the caller's disposition. The stored
  // entry must show the changed code as well, not CATEGORY_BLOCKED.
  EXPECT_EQ(D::PASSWORD_OVERRIDE_PAGE_RETURNED, pw.m_loggingDisposition);
  const auto entry = KxBlockMap::Itself().GetBlockEntry(SessionOf(pw.m_responseData));
  ASSERT_TRUE(entry.Get());
  EXPECT_EQ(D::PASSWORD_OVERRIDE_PAGE_RETURNED, entry->GetDisposition().m_loggingDisposition);
  EXPECT_TRUE(entry->GetPasswordOverrideOn());
}

TEST_F(PolicyAgentBlockPageTest, CloudDispositionsAndSafeSearch) {
  KxDisposition cloud;
  cloud.m_blockRequest = true;
  cloud.m_loggingDisposition = D::CLOUD_APPLICATION_BLOCKED;
  cloud.m_cloudAppId = 42;
  // One combination of HTTP decision and cloud decision. The cloud disposition is held by
  // reference, so the objects it names must outlive the table.
  struct Case {
    bool securityCats;
    bool httpBlocks;
    const KxDisposition& cloud;
    std::uint32_t expected;
    bool redirect;
  };
  KxDisposition permitCloud;
  permitCloud.m_loggingDisposition = D::CLOUD_APPLICATION_PERMITTED;
  KxDisposition forward;
  forward.m_loggingDisposition = D::SANCTIONED_APPLICATION_FORWARD;
  // Row one: a cloud block applies although HTTP permits. Row two: with security categories
  // present, a cloud permit does not lift the HTTP block. Row three: a forward takes over the
  // disposition but produces no response.
  const Case cases[] = {
      {false, false, cloud, D::CLOUD_APPLICATION_BLOCKED, true},
      {true, true, permitCloud, D::CATEGORY_BLOCKED, true},
      {false, false, forward, D::SANCTIONED_APPLICATION_FORWARD, false},
  };
  for (const Case& c : cases) {
    KxUrl url("http://app.example.test/");
    KxDisposition disp;
    disp.m_blockRequest = c.httpBlocks;
    disp.m_loggingDisposition = c.httpBlocks ? D::CATEGORY_BLOCKED : D::CATEGORY_NOT_BLOCKED;
    KxPolicyAgent::HttpLookupCommonData data(url, m_user, m_source, KxPolicyAgent::GET, disp);
    bool a = false, b = false, sec = c.securityCats, e = false;
    KxPolicyAgent::HttpLookupCategoryCommonFlags flags(a, b, e, sec, e);
    m_agent.HandleBlockPageResponse(data, c.cloud, KxUrl(), {}, {}, kNow, c.cloud.m_loggingDisposition != D::SANCTIONED_APPLICATION_FORWARD,
                                    flags, nullptr);
    EXPECT_EQ(c.expected, disp.m_loggingDisposition);
    EXPECT_EQ(c.redirect, !disp.m_responseData.empty());
  }

  // Ties the host to parameter set 1, which is safe=active, so a search there is redirected to the
  // same address with "&safe=active" added.
  m_agent.GetSafeSearch().SetConfig(KxSafeSearch::IpMap_t(), {{"search.example.test", 1}}, {{1, {"safe", "active"}}});
  KitCategoryAgent::Answer search;
  search.numbers = {100};
  search.safeSearch = true;
  m_categories.Script("http://search.example.test/s?q=cats", search);
  m_categories.Script("http://search.example.test/s?q=a\r\nSet-Cookie:x", search);
  // Taken before the search, because a safe-search redirect is marked as blocked and must not
  // count as a permitted request.
  const std::uint32_t permitted = m_agent.GetAllowedRateCounter().GetCount();
  KxDisposition safe;
  Lookup("http://search.example.test/s?q=cats", safe);
  EXPECT_EQ("HTTP/1.0 302 Moved\r\nLocation: http://search.example.test/s?q=cats&safe=active\r\n\r\n",
            safe.m_responseData);
  EXPECT_EQ(D::SAFE_SEARCH_REDIRECT, safe.m_loggingDisposition);
  EXPECT_TRUE(safe.m_blockRequest);
  EXPECT_EQ(permitted, m_agent.GetAllowedRateCounter().GetCount());

  // A raw line break in the address would end the Location header and make the rest a header of
  // its own. The response must carry it as %0D%0A.
  KxDisposition injected;
  Lookup("http://search.example.test/s?q=a\r\nSet-Cookie:x", injected);
  EXPECT_EQ("HTTP/1.0 302 Moved\r\nLocation: http://search.example.test/s?q=a%0D%0ASet-Cookie:x&safe=active\r\n\r\n",
            injected.m_responseData);
}

// Results are seconds into the week, with Monday as day 1, so Monday 10:00 is 34 * 3600 = 122400.
// A block that never ends gives 0xFFFFFFFF.
TEST_F(PolicyAgentBlockPageTest, NextOkTime) {
  const std::vector<cKXCategory> cats = {cKXCategory(200, 0, nullptr, 0, 65535)};
  KxUrl url("http://bad.example.test/x");
  KxDisposition disp;
  const KxTimePeriod never = m_agent.getNextOkTime(m_user, m_source, cats, url, disp, 1, KxTime(10, 0, 0));
  EXPECT_EQ(0xFFFFFFFFu, never.Seconds());

  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200, KxPolicyDefs::CONTINUE)));
  // Time is searched in quarter hours of 900 seconds. At 10:05 the current slot is number 136 of
  // the week, so the answer is its start, 10:00, because a continue can be taken right away.
  EXPECT_EQ(((1 * 24 + 10) * 4) * 900u,
            m_agent.getNextOkTime(m_user, m_source, cats, url, disp, 1, KxTime(10, 5, 0)).Seconds());

  // Quota without time left: the first slot of another day.
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200, KxPolicyDefs::QUOTA)));
  m_quota.m_available = 0;
  // Tuesday 00:00, where a new day's quota begins.
  EXPECT_EQ(2 * 86400u, m_agent.getNextOkTime(m_user, m_source, cats, url, disp, 1, KxTime(10, 0, 0)).Seconds());
  // A permitted slot earlier wins: quota only until Monday 12:00.
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", [](const std::vector<cKXCategory>&, const KxTimePeriod* p,
                                                   KxDisposition& d) {
    // Quota applies before Monday 12:00, second 129600. No quota is left, so the alternative would
    // be Tuesday at 172800, and the earlier permitted slot is returned.
    const bool quota = p && p->Seconds() < (1 * 24 + 12) * 3600u;
    d.m_blockRequest = quota;
    d.m_loggingDisposition = quota ? D::CATEGORY_BLOCKED : D::CATEGORY_NOT_BLOCKED;
    d.m_blockResponse.SetBlockingMode(quota ? KxPolicyDefs::QUOTA : KxPolicyDefs::PERMIT);
  }));
  EXPECT_EQ((1 * 24 + 12) * 3600u,
            m_agent.getNextOkTime(m_user, m_source, cats, url, disp, 1, KxTime(10, 0, 0)).Seconds());

  // A category set blocks a continue or quota category with 1054 or 1055:
  // those are answered like the other category blocks; other blocks never.
  struct Row {
    KxPolicyDefs::KxBlockingMode mode;
    D::eDisposition code;
    short quota;
    std::uint32_t expected;
  };
  const std::uint32_t start = ((1 * 24 + 10) * 4) * 900u;
  // The mode alone does not decide. A continue with a category code can be taken now, while the
  // same mode with a cloud or exception code never can. For quota the time left decides: 0 waits
  // for Tuesday, 5 gives the current slot.
  const Row rows[] = {
      {KxPolicyDefs::CONTINUE, D::CONTINUE_USER_BLOCKED, 0, start},
      {KxPolicyDefs::CONTINUE, D::CATEGORY_BLOCKED_CUSTOM_DENY, 0, start},
      {KxPolicyDefs::QUOTA, D::QUOTA_USER_BLOCKED, 0, 2 * 86400u},
      {KxPolicyDefs::QUOTA, D::QUOTA_USER_BLOCKED, 5, start},
      {KxPolicyDefs::BLOCK, D::CATEGORY_BLOCKED, 5, 0xFFFFFFFFu},
      {KxPolicyDefs::CONTINUE, D::CLOUD_APPLICATION_BLOCKED, 5, 0xFFFFFFFFu},
      {KxPolicyDefs::CONTINUE, D::BLOCKED_BY_POLICY_EXCEPTION, 5, 0xFFFFFFFFu},
  };
  for (const Row& row : rows) {
    m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200, row.mode, row.code)));
    m_quota.m_available = row.quota;
    EXPECT_EQ(row.expected, m_agent.getNextOkTime(m_user, m_source, cats, url, disp, 1, KxTime(10, 5, 0)).Seconds())
        << row.mode << " " << row.code << " " << row.quota;
  }
}

// The time a continue page offers to visit without a prompt, against a
// week in which category 200 prompts except on Wednesdays 16:30 to 17:00.
TEST_F(PolicyAgentBlockPageTest, NextPromptFreeTimeIsALaterFreeSlot) {
  const std::vector<cKXCategory> cats = {cKXCategory(200, 0, nullptr, 0, 65535)};
  KxUrl url("http://cont.example.test/x");
  // Seconds 318600 up to but not including 320400, which is two quarter hours, starting at 16:30
  // and 16:45.
  const std::uint32_t from = (3 * 24 + 16) * 3600u + 1800, to = (3 * 24 + 17) * 3600u;
  m_agent.Cache().SetPolicy(new KitPolicy(L"P", [&](const std::vector<cKXCategory>&, const KxTimePeriod* p,
                                                    KxDisposition& d) {
    // A call without a period counts as prompting, so the free window is found only by asking
    // about a particular time.
    const bool prompt = p == nullptr || p->Seconds() < from || p->Seconds() >= to;
    d.m_blockRequest = prompt;
    d.m_loggingDisposition = prompt ? D::CATEGORY_BLOCKED : D::CATEGORY_NOT_BLOCKED;
    d.m_blockResponse.SetBlockingMode(prompt ? KxPolicyDefs::CONTINUE : KxPolicyDefs::PERMIT);
  }));
  // The search starts after the current quarter hour. At 16:40 that slot began at 16:30, so 16:45
  // is offered; at 16:50 the next one is 17:00, outside the window. Next Wednesday's slot has the
  // same number as this week's, since the values are seconds into the week.
  const struct {
    int day, hour, minute;
    std::uint32_t expected;
  } rows[] = {
      {3, 16, 24, from},        // later the same day, not the quarter hour begun at 16:15
      {3, 10, 0, from},         // later the same day
      {1, 9, 0, from},          // another day
      {3, 17, 5, from},         // past for today: next Wednesday's
      {3, 16, 40, from + 900},  // inside the window: its next quarter hour
      {3, 16, 50, from},        // its last quarter hour: next Wednesday's
  };
  for (const auto& row : rows) {
    KxDisposition disp;
    EXPECT_EQ(row.expected, m_agent.getNextPromptFreeTime(m_user, m_source, cats, url, disp, row.day,
                                                          KxTime(row.hour, row.minute, 0))
                                .Seconds())
        << row.day << " " << row.hour << ":" << row.minute;
  }
  // Continue all week: the next permitted time is the current quarter hour,
  // and there is none without a prompt; blocked all week: none either.
  for (const KxPolicyDefs::KxBlockingMode mode : {KxPolicyDefs::CONTINUE, KxPolicyDefs::BLOCK}) {
    m_agent.Cache().SetPolicy(new KitPolicy(L"P", KitPolicy::Blocks(200, mode)));
    KxDisposition disp;
    EXPECT_EQ(0xFFFFFFFFu,
              m_agent.getNextPromptFreeTime(m_user, m_source, cats, url, disp, 3, KxTime(16, 24, 0)).Seconds())
        << mode;
  }
}

}  // namespace
