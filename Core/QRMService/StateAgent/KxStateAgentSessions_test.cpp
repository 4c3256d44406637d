/*
 * Checks how a KxStateAgent answers session and override questions from records on a state server
 * in the same process. A test puts records into the fake server or scripts its replies, builds an
 * agent on that port, asks it, and compares the answer with the server's request counters, the
 * local override map or the log. The clock stands 20 seconds after kTen, so a record's start and
 * duration decide whether it has expired. Local overrides live in a process-wide map and must be
 * set before the agent is asked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "FakeClock.h"
#include "KxOutsideWait.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStateAgent.h"
#include "KxStateServerFake.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"

namespace {

using SA = KxStateAgent;
using Record = kxtest::InMemoryStateServer::Record;

constexpr std::time_t kTen = 1710064800;  // 2024-03-10 10:00:00 UTC

class StateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    // The ini parameters are set through static calls and outlast a test, so they are put back
    // both before and after it.
    KxQRMSvrIniParameters::restoreDefaults();
  }
  void TearDown() override { KxQRMSvrIniParameters::restoreDefaults(); }
  // Writes the port into the ini parameters before init, because the agent takes its server from
  // there. Callers declare the server first, so the agent is destroyed before it.
  std::unique_ptr<SA> Agent(std::uint16_t port) {
    KxQRMSvrIniParameters::setStateServer("127.0.0.1", port, 2000, 2);
    auto agent = std::make_unique<SA>();
    agent->setYourself();
    agent->init();
    return agent;
  }

  // At kTen + 20 a record started at kTen for 10 seconds ended 10 seconds ago, while one for 600
  // seconds has 580 left.
  kxtest::FakeClock m_clock{kTen + 20};
  const KxUser m_user{L"LDAP://dc=corp,dc=com/cn=ann"};
  const KxInetAddress m_address{"10.0.0.7"};
  const std::string m_userKey = "LDAP://dc=corp,dc=com/cn=ann";
};

// Despite the name, the duration decides whether the record is live. data holds just the bytes
// after the 12 common ones, which the fake server adds itself.
Record Live(std::time_t start, std::uint32_t duration, std::string data = std::string()) {
  Record r;
  r.genCount = 3;
  r.start = static_cast<std::uint32_t>(start);
  r.duration = duration;
  r.data = std::move(data);
  return r;
}

TEST_F(StateSessionTest, QuotaAndConfirmSessionsTable) {
  // userLive counts only when userRecord is set. gets is the number of GETs one question costs: 1
  // when the first lookup settles it, 2 when the user has no record and the address is asked as
  // well.
  struct Case {
    const char* name;
    bool namedUser;
    bool userRecord, userLive;
    bool addressLive;
    bool expected;
    int gets;
  };
  const Case cases[] = {
      {"empty path: address only", false, false, false, true, true, 1},
      {"expired user record: address not asked", true, true, false, true, false, 1},
      {"no user record: live address record", true, false, false, true, true, 2},
      {"live user record", true, true, true, false, true, 1},
      {"no records", true, false, false, false, false, 2},
  };
  for (const Case& c : cases) {
    for (bool quota : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (quota ? " (quota)" : " (confirm)"));
      kxtest::InMemoryStateServer server;
      const char* suffix = quota ? "_quota" : "_confirm";
      const std::string data = quota ? kxtest::InMemoryStateServer::QuotaData(12) : std::string();
      if (c.userRecord) server.Put(m_userKey + suffix, Live(kTen, c.userLive ? 600 : 10, data));
      // The address record is put in each row; with addressLive false it ends at kTen + 11, so
      // even the row named "no records" has an expired one.
      server.Put(std::string("10.0.0.7") + suffix, Live(kTen + 1, c.addressLive ? 600 : 10, data));
      auto agent = Agent(server.port());
      const KxUser user = c.namedUser ? m_user : KxUser(L"");
      bool answer;
      std::time_t start = 0;
      if (quota) {
        SA::QuotaInfoData out;
        answer = agent->UserInQuota(user, m_address, out);
        start = out.m_sessionStartTime;
        if (answer) {
          EXPECT_EQ(out.m_timeUsed, 12);
        }
      } else {
        SA::ConfirmInfoData out;
        answer = agent->UserInConfirm(user, m_address, out);
        start = out.m_sessionStartTime;
      }
      EXPECT_EQ(answer, c.expected);
      EXPECT_EQ(server.Gets(), c.gets);
      if (answer) {
        // The two records start one second apart, so the start time shows which of them gave the
        // answer.
        EXPECT_EQ(start, c.userLive ? kTen : kTen + 1);
      }
      if (!answer) {
        EXPECT_EQ(start, 0);  // out untouched
      }
    }
  }
}

TEST_F(StateSessionTest, FailingUserLookupDoesNotAskForTheAddress) {
  kxtest::ScriptedStateServer peer;
  // Four replies are queued though two should be used: an address lookup would be answered too and
  // push the request count above 2.
  for (int i = 0; i < 4; ++i) peer.Add(kxtest::StateReplyHeader(12, 3, 5, 0, 0));  // type 5: status 2
  auto agent = Agent(peer.server().port());
  SA::QuotaInfoData out;
  EXPECT_FALSE(agent->UserInQuota(m_user, m_address, out));
  EXPECT_EQ(peer.server().Requests(), 2u);  // the two attempts for the user
  std::string all = peer.server().Received()[0] + (peer.server().Received().size() > 1 ? peer.server().Received()[1] : "");
  EXPECT_EQ(all.find("10.0.0.7"), std::string::npos);
}

// The override's cancel key travels with it both ways; a record of the
// older form (no key after the name) is taken over without one.
TEST_F(StateSessionTest, AccountOverrideTable) {
  constexpr std::uint64_t kBob = 0xb0b0b0b0b0b0b0b0ull, kEve = 0x0e0e0e0e0e0e0e0eull;
  // The local override starts at second 0. A server record 4 seconds later changes nothing, one 10
  // seconds later replaces the local entry, so a small difference is tolerated.
  struct Case {
    const char* name;
    bool local;            // a live local override started at 10:00:00
    int serverStart;       // seconds after 10:00:00; -1 no record
    std::uint32_t serverDuration;
    std::uint64_t serverKey;
    bool expected;
    bool written;          // the local override went to the server
    const wchar_t* localName;  // the map's name afterwards (null: no entry)
    std::uint64_t localKey;    // and its cancel key
  };
  const Case cases[] = {
      {"no server record: local written", true, -1, 0, 0, false, true, L"CORP\\bob", kBob},
      {"server start 10:00:04: nothing", true, 4, 3600, kEve, false, false, L"CORP\\bob", kBob},
      {"server start 10:00:10: taken over", true, 10, 1800, kEve, true, false, L"CORP\\eve", kEve},
      {"no local entry, live server record", false, 5, 1800, kEve, true, false, L"CORP\\eve", kEve},
      {"no local entry, live record of the older form", false, 5, 1800, 0, true, false, L"CORP\\eve", 0},
      {"no local entry, expired server record", false, 5, 10, kEve, false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override map is a singleton and the taken-over rows leave an entry in it; the rows
    // without a local entry need it gone.
    kxtest::ResetPlatform();
    kxtest::InMemoryStateServer server;
    if (c.serverStart >= 0)
      server.Put("10.0.0.7_reauth", Live(kTen + c.serverStart, c.serverDuration,
                                         kxtest::InMemoryStateServer::ReauthData("CORP\\eve", c.serverKey)));
    // Timeout kTen + 3600 less duration 3600 gives the start kTen, which the server must receive.
    if (c.local) KxOverrideUserMap::Itself().Set(m_address, L"CORP\\bob", 3600, kTen + 3600, kBob);
    auto agent = Agent(server.port());
    KxUser user(L"");
    EXPECT_EQ(agent->UserInReauth(user, m_address), c.expected);
    EXPECT_EQ(server.Sets(), c.written ? 1 : 0);
    if (c.written) {
      Record stored;
      ASSERT_TRUE(server.Get("10.0.0.7_reauth", stored));
      EXPECT_EQ(stored.data, kxtest::InMemoryStateServer::ReauthData("CORP\\bob", kBob));
      EXPECT_EQ(stored.start, static_cast<std::uint32_t>(kTen));
      EXPECT_EQ(stored.duration, 3600u);
    }
    KxUserMap::userAuth_t entry;
    const bool have = KxOverrideUserMap::Itself().GetUserAuth(m_address, entry);
    EXPECT_EQ(have, c.localName != nullptr);
    if (have) {
      EXPECT_EQ(entry.name, KxWString(c.localName));
      EXPECT_EQ(entry.cancelKey, c.localKey);
    }
    if (c.expected) {
      EXPECT_EQ(entry.duration, c.serverDuration);
      // The timeout counts from the server's start, not from now: the 10:00:10 row gives kTen + 10
      // + 1800 = kTen + 1810, although the clock reads kTen + 20.
      EXPECT_EQ(entry.timeout, kTen + c.serverStart + static_cast<std::time_t>(c.serverDuration));
      EXPECT_EQ(agent->GetReauthFromStateServer(), 1u);
    }
  }
}

// Reads of the override record that fail (here refused: every waiting worker
// is busy, so the thread may not wait on the server) write one error line
// per episode, not two per request; an answered read ends the episode.
TEST_F(StateSessionTest, AccountOverrideReadErrorsAreLoggedOncePerEpisode) {
  kxtest::InMemoryStateServer server;
  auto agent = Agent(server.port());
  kxtest::LogCapture log("FilteringService.State");
  const std::string line = "Error Account Override getting state server information for IP=10.0.0.7  Status=1024";
  const auto errorLines = [&] {
    const std::vector<std::string> lines = log.Lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  const auto refusedReads = [&] {
    // The scope ends with the lambda, so the read between the two episodes can reach the server
    // again.
    KxOutsideWait::Scope refused(KxOutsideWait::Mode::kRefuse);
    for (int i = 0; i < 3; ++i) {
      KxUser user(L"");
      EXPECT_FALSE(agent->UserInReauth(user, m_address));
    }
  };
  refusedReads();
  EXPECT_EQ(errorLines(), 1);
  KxUser user(L"");
  EXPECT_FALSE(agent->UserInReauth(user, m_address));  // answered: no record
  EXPECT_EQ(errorLines(), 1);
  refusedReads();
  EXPECT_EQ(errorLines(), 2);
}

}  // namespace
