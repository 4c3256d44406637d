/*
 * Tests the agent's exchange with the state server byte by byte, along with its retries, counters,
 * log lines and configuration. A test typically queues replies on a scripted server or starts an
 * in-memory one, builds an agent, calls GetSet and checks the status, the requests received and
 * the counters. KxStateServerResponse is also run alone on a string, without a network. The ini
 * parameters are shared by the whole process and must be set before init.
 */
#include "KxStateAgent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ByteBuilder.h"
#include "FakeClock.h"
#include "KxBStream.h"
#include "FakeService.h"
#include "KxDiagManager.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStateServerFake.h"
#include "KxStateServerWire.h"
#include "KxStringDevice.h"
#include "KxUserMap.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"

namespace {

using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
using kxtest::ByteBuilder;
using SA = KxStateAgent;

class StateAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  void TearDown() override { KxQRMSvrIniParameters::restoreDefaults(); }

  kxtest::FakeStateServerConfig m_config;
  // Holds the address of m_config, so it is declared after it and destroyed before it.
  kxtest::FakeService<KxStateServerConfigBase> m_service{&m_config};

  // An agent whose ini file names 127.0.0.1:`port`.
  std::unique_ptr<SA> Agent(std::uint16_t port, int timeoutMs = 2000) {
    KxQRMSvrIniParameters::setStateServer("127.0.0.1", port, timeoutMs, 2);
    auto agent = std::make_unique<SA>();
    agent->setYourself();
    agent->init();
    return agent;
  }
};

// The sequence number follows three 16-bit fields (total, version, type), hence offset 6.
std::uint32_t SeqOf(const std::string& request) { return kxtest::Be32(request, 6); }

TEST_F(StateAgentTest, RequestsHaveTheExactLayout) {
  kxtest::FakeClock clock(1710082800);  // 2024-03-10 15:00 UTC
  kxtest::ScopedTimeZone tz("UTC");
  kxtest::ScriptedStateServer peer;
  // The sequence number 0 given here does not go out: the scripted server overwrites bytes 6 to 9
  // with the request's own number.
  peer.Add(kxtest::StateReplyHeader(12, 3, 3, 0, 1));
  peer.Add(kxtest::StateReplyHeader(12, 3, 4, 0, 0));
  auto agent = Agent(peer.server().port());

  SA::QuotaInfoData quota;
  EXPECT_EQ(agent->GetSet("10.1.2.3", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  SA::ConfirmInfoData confirm;
  confirm.m_genCount = 7;
  confirm.m_sessionStartTime = 1710082000;
  confirm.m_sessionDuration = 600;
  EXPECT_EQ(agent->GetSet("k", &confirm, SA::SET), SA::STATE_NO_ERROR);

  // init read the configuration service, so the first connection used is
  // destroyed afterwards and the SET goes over a new one.
  auto received = peer.server().Received();
  ASSERT_EQ(received.size(), 2u);
  const std::string all = received[0] + received[1];
  const std::string key = "10.1.2.3_quota";
  ASSERT_GE(all.size(), 12 + key.size());
  const std::string get = all.substr(0, 12 + key.size());
  // The 14-byte key makes a total of 12 + 14 = 26. The sequence number is copied from the request
  // because its first value is not fixed here.
  EXPECT_EQ(get, ByteBuilder().i16(12 + key.size()).i16(3).i16(1).u32(SeqOf(get)).i16(key.size()).str(key).bytes());

  const std::string set = all.substr(get.size());
  // 38 fixed bytes plus the 9 of k_confirm make 47. A confirm record has no bytes of its own, so
  // its data size is the 12 common ones.
  ASSERT_EQ(set.size(), 47u);
  EXPECT_EQ(SeqOf(set), SeqOf(get) + 1);
  const std::time_t twoDaysOn = 1710201600;  // 2024-03-12 00:00 UTC
  EXPECT_EQ(set, ByteBuilder()
                     .i16(47).i16(3).i16(2).u32(SeqOf(set)).u32(0).u32(twoDaysOn).u32(7)
                     .i16(9).str("k_confirm").i16(12).u32(0).u32(1710082000).u32(600)
                     .bytes());
}

// unread pins how far the reader goes before it gives up: a wrong version stops it after 4 of the
// 12 header bytes (8 left), a wrong type after 6 (6 left), a wrong sequence number after 10 (2
// left). sizeError tells whether the record size error is logged, which a bad header does not
// cause.
struct ResponseCase {
  const char* name;
  std::string bytes;
  int kind;  // 0 quota, 1 reauth
  int expectedType;
  int status;
  bool sizeError;
  std::size_t unread = 0;  // bytes the reader must leave alone
  std::uint64_t cancelKey = 0;
};

TEST_F(StateAgentTest, ResponseTable) {
  const std::uint32_t seq = 7;
  auto head = [&](std::int16_t total, std::int16_t version, std::int16_t type, std::uint32_t s, std::uint16_t st) {
    return kxtest::StateReplyHeader(total, version, type, s, st);
  };
  // Builds a reply up to the end of the 12 common data bytes; d is the declared data size and the
  // row appends the rest. The header total stays 40 whatever d is.
  auto rec = [&](std::int16_t d) {
    ByteBuilder b = head(40, 3, 3, seq, 0);
    b.u32(41).i16(d).u32(0).u32(1000).u32(60);
    return b;
  };
  // A reauth size is 12 common bytes + 2 for the name length + the name, then nothing or an 8-byte
  // cancel key: alice gives 19 or 27. Size 22 leaves 3 bytes over and 30 leaves 11, so both are
  // refused. Total 17 fails earlier, as header, generation count and data size already need 12 + 4
  // + 2 = 18.
  const ResponseCase cases[] = {
      {"version 2", head(12, 2, 3, seq, 0), 0, 3, SA::INCORRECT_VERSION, false, 8},
      {"type 5", head(12, 3, 5, seq, 0), 0, 3, SA::MSG_FORMAT_ERROR, false, 6},
      {"older sequence", head(12, 3, 3, seq - 1, 0), 0, 3, SA::MSG_FORMAT_ERROR, false, 2},
      {"total 17 reads no further", head(17, 3, 3, seq, 0), 0, 3, SA::MSG_FORMAT_ERROR, false},
      {"quota size 16", rec(16).i16(5), 0, 3, SA::MSG_FORMAT_ERROR, true},
      {"quota size 14", rec(14).i16(5), 0, 3, SA::STATE_NO_ERROR, false},
      {"reauth name 5", rec(19).i16(5).str("alice"), 1, 3, SA::STATE_NO_ERROR, false},
      {"reauth name length negative", rec(19).i16(-3), 1, 3, SA::MSG_FORMAT_ERROR, true},
      {"reauth name length not size - 14", rec(30).i16(5), 1, 3, SA::MSG_FORMAT_ERROR, true},
      {"reauth name 5 and cancel key", rec(27).i16(5).str("alice").u32(0x01234567).u32(0x89abcdef), 1, 3,
       SA::STATE_NO_ERROR, false, 0, 0x0123456789abcdefull},
      {"reauth 3 bytes after the name", rec(22).i16(5), 1, 3, SA::MSG_FORMAT_ERROR, true},
      {"server status passed on", head(12, 3, 3, seq, 6), 0, 3, SA::SERVER_INTERNAL_ERROR, false},
      {"SET answered 5", head(12, 3, 4, seq, 5), 0, 4, SA::GEN_COUNT_OUT_OF_SYNC, false},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::LogCapture log("FilteringService.State");
    kstr::diag::KxLogger logger("FilteringService.State");
    std::string bytes = c.bytes;
    KxStringDevice device(bytes);
    KxBStream in(device);
    SA::QuotaInfoData quota;
    SA::ReauthenticationInfoData reauth;
    // The cast gives both branches the same base type, so record refers to quota or reauth itself
    // and not to a sliced copy.
    SA::StateInfoData& record = c.kind == 0 ? static_cast<SA::StateInfoData&>(quota) : reauth;
    EXPECT_EQ(KxStateServerResponse(in, record, seq, c.expectedType, logger), c.status);
    std::size_t unread = 0;
    for (char extra; in.ReadExactly(&extra, 1);) ++unread;
    EXPECT_EQ(unread, c.unread);
    EXPECT_EQ(log.Has(LV_ERROR, "Error, incorrect record size in reading State Server Message - SeqNum=7"),
              c.sizeError);
    if (c.status == SA::STATE_NO_ERROR) {
      EXPECT_EQ(record.m_genCount, 41u);
      EXPECT_EQ(record.m_sessionStartTime, 1000);
      EXPECT_EQ(record.m_sessionDuration, 60u);
      if (c.kind == 0) {
        EXPECT_EQ(quota.m_timeUsed, 5);
      }
      if (c.kind == 1) {
        EXPECT_EQ(reauth.m_reauthName, "alice");
        EXPECT_EQ(reauth.m_cancelKey, c.cancelKey);
        EXPECT_EQ(reauth.m_dataSize, c.cancelKey != 0 ? 27 : 19);
      }
    } else {
      // The rows with a bad size carry generation count 41, so 0 here shows that the count is not
      // stored before the size is accepted.
      EXPECT_EQ(record.m_genCount, 0u);  // untouched
    }
  }
}

// Lengths travel as signed 16-bit numbers, at most 32767. The key alone just fits, but the _quota
// suffix and 12 header bytes bring the request to 32785; the 40000-byte name is too long by
// itself.
TEST_F(StateAgentTest, OverLongKeyIsRefusedBeforeAnythingIsSent) {
  kxtest::ScriptedStateServer peer;
  auto agent = Agent(peer.server().port());
  kxtest::LogCapture log("FilteringService.State");
  SA::QuotaInfoData quota;
  EXPECT_EQ(agent->GetSet(std::string(32767, 'k'), &quota, SA::GET), SA::MSG_FORMAT_ERROR);
  SA::ReauthenticationInfoData reauth;
  reauth.m_reauthName.assign(40000, 'n');
  EXPECT_EQ(agent->GetSet("k", &reauth, SA::SET), SA::MSG_FORMAT_ERROR);
  EXPECT_EQ(peer.server().Requests(), 0u);
  EXPECT_TRUE(peer.server().Received().empty());
  // A refused request still counts as a request and as an error, though nothing was sent.
  EXPECT_EQ(agent->GetNumGetRequests(), 1u);
  EXPECT_EQ(agent->GetNumGetRequestsErrors(), 1u);
  EXPECT_EQ(agent->GetNumSetRequestsErrors(), 1u);
  EXPECT_TRUE(log.Has(LV_WARN, "State Server request refused"));
}

// A failed connect starts a wait, here over after 2 seconds. A call made during the wait returns
// NOT_CONNECTED without connecting; it counts as a request but not as an error.
TEST_F(StateAgentTest, UnreachableServerWaitsBeforeTryingAgain) {
  kxtest::FakeClock clock(1710082800);
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  auto agent = Agent(refusing.port());
  kxtest::LogCapture log("FilteringService.State");
  SA::QuotaInfoData quota;
  EXPECT_EQ(agent->GetSet("a", &quota, SA::GET), SA::NOT_CONNECTED);
  const std::string warning =
      "Error connecting to the StateServer - StateServer will NOT be updated, using local data only";
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Has(LV_WARN, warning));
  EXPECT_EQ(agent->GetNumGetRequestsErrors(), 1u);

  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  log.Clear();
  EXPECT_EQ(agent->GetSet("a", &quota, SA::GET), SA::NOT_CONNECTED);
  EXPECT_FALSE(log.Contains(warning));  // no connect made
  EXPECT_TRUE(log.Contains("State Server connection Down for 1 seconds"));
  EXPECT_EQ(agent->GetNumGetRequestsErrors(), 1u);

  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  EXPECT_EQ(agent->GetSet("a", &quota, SA::GET), SA::NOT_CONNECTED);
  EXPECT_TRUE(log.Contains(warning));  // tried again after the wait
  EXPECT_EQ(agent->GetNumGetRequests(), 3u);
}

// Status 5 or 1 is a completed answer, returned without a retry and without counting an error. A
// reply of the wrong version is asked for once more, and the two failed attempts together count
// one error.
TEST_F(StateAgentTest, CompletedExchangesCountNoErrorAndFailuresAreRetriedOnce) {
  kxtest::ScriptedStateServer peer;
  peer.Add(kxtest::StateReplyHeader(12, 3, 4, 0, 5));  // SET: out of sync
  peer.Add(kxtest::StateReplyHeader(12, 3, 3, 0, 1));  // GET: no record
  peer.Add(kxtest::StateReplyHeader(12, 2, 3, 0, 0));  // version 2, twice
  peer.Add(kxtest::StateReplyHeader(12, 2, 3, 0, 0));
  auto agent = Agent(peer.server().port());
  SA::QuotaInfoData quota;
  quota.m_timeUsed = 9;
  EXPECT_EQ(agent->GetSet("u", &quota, SA::SET), SA::GEN_COUNT_OUT_OF_SYNC);
  EXPECT_EQ(agent->GetSet("u", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  EXPECT_EQ(quota.m_timeUsed, 9);  // a GET answered 1 leaves the record
  EXPECT_EQ(agent->GetNumSetRequestsErrors() + agent->GetNumGetRequestsErrors(), 0u);

  kxtest::LogCapture log("FilteringService.State");
  EXPECT_EQ(agent->GetSet("u", &quota, SA::GET), SA::INCORRECT_VERSION);
  EXPECT_EQ(peer.server().Requests(), 4u);
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Has(LV_WARN, "Trouble accessing StateServer - result = 8"));
  EXPECT_EQ(agent->GetNumGetRequestsErrors(), 1u);
}

TEST_F(StateAgentTest, StreamFailureEndsTheCallAtOnce) {
  kxtest::ScriptedStateServer peer;
  // The explicit length 3 keeps the zero bytes, the first of which would otherwise end the string
  // at once.
  peer.Add(std::string("\x00\x0c\x00", 3), 0, true);  // cut short, then closed
  // A retry would take this reply and raise the request count to 2.
  peer.Add(kxtest::StateReplyHeader(12, 3, 3, 0, 0));
  auto agent = Agent(peer.server().port());
  kxtest::LogCapture log("FilteringService.State");
  SA::ConfirmInfoData confirm;
  EXPECT_EQ(agent->GetSet("u", &confirm, SA::GET), SA::MSG_FORMAT_ERROR);
  EXPECT_EQ(peer.server().Requests(), 1u);
  EXPECT_TRUE(log.Has(LV_ERROR, "Accessing StateServer - KxStreamException - "));
}

TEST_F(StateAgentTest, ServerOffAnswersNineAndCountsNothing) {
  kxtest::ScriptedStateServer peer;
  // With port 0 the ini file names no server, which leaves the decision to the configuration
  // service.
  KxQRMSvrIniParameters::setStateServer("127.0.0.1", 0, 200, 2);
  SA agent;
  agent.init();
  EXPECT_FALSE(agent.IsStateServerOn());
  SA::QuotaInfoData quota;
  EXPECT_EQ(agent.GetSet("u", &quota, SA::GET), SA::NO_STATE_SERVER);
  EXPECT_EQ(agent.GetSet("u", &quota, SA::SET), SA::NO_STATE_SERVER);
  EXPECT_EQ(agent.GetNumGetRequests() + agent.GetNumSetRequests(), 0u);
  KxUser user(L"LDAP://dc=x/cn=u");
  KxInetAddress address("10.0.0.1");
  EXPECT_FALSE(agent.UserInQuota(user, address, quota));
  EXPECT_FALSE(agent.UserInReauth(user, address));
  EXPECT_EQ(peer.server().Requests(), 0u);
}

// Set only changes what the fake service will answer; the agent reads it again on Fire, so a
// change needs both, in that order. The Gets counters show which server was asked.
TEST_F(StateAgentTest, ConfigurationServiceDecidesUnlessTheIniFileDoes) {
  kxtest::InMemoryStateServer first, second;
  m_config.Set("127.0.0.1", first.port(), true);
  KxQRMSvrIniParameters::setStateServer("127.0.0.1", 0, 2000, 2);
  SA agent;
  agent.init();
  ASSERT_TRUE(agent.IsStateServerOn());
  SA::QuotaInfoData quota;
  EXPECT_EQ(agent.GetSet("u", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  EXPECT_EQ(first.Gets(), 1);

  m_config.Set("127.0.0.1", second.port(), true);
  m_config.Fire();
  EXPECT_EQ(agent.GetSet("u", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  EXPECT_EQ(second.Gets(), 1);
  EXPECT_EQ(first.Gets(), 1);

  m_config.Set("127.0.0.1", first.port(), true, 5);  // a failed read changes nothing
  m_config.Fire();
  EXPECT_EQ(agent.GetSet("u", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  EXPECT_EQ(second.Gets(), 2);

  m_config.Set("127.0.0.1", second.port(), false);
  m_config.Fire();
  EXPECT_FALSE(agent.IsStateServerOn());

  // The ini file's port wins over every later change.
  auto iniAgent = Agent(first.port());
  m_config.Set("127.0.0.1", second.port(), true);
  m_config.Fire();
  EXPECT_EQ(iniAgent->GetSet("u", &quota, SA::GET), SA::NO_RECORD_PRESENT);
  EXPECT_EQ(first.Gets(), 2);
}

// The short day catches arithmetic on seconds: 15:00 minus 15 hours is 23:00 on the 9th, and
// midnight on the 10th plus 48 hours is 01:00 on the 12th.
TEST_F(StateAgentTest, DayBoundariesAndInspection) {
  kxtest::ScopedTimeZone tz("America/New_York");  // 2024-03-10 has a 23-hour day
  std::tm at{};
  at.tm_year = 124, at.tm_mon = 2, at.tm_mday = 10, at.tm_hour = 15, at.tm_isdst = -1;
  kxtest::FakeClock clock(std::mktime(&at));
  std::tm morning = at, later = at;
  // mktime has set tm_isdst in at for 15:00, when daylight time applies. Midnight came before the
  // change, so the copies go back to -1 and let mktime decide.
  morning.tm_hour = 0, morning.tm_isdst = -1;
  later.tm_hour = 0, later.tm_mday = 12, later.tm_isdst = -1;
  EXPECT_EQ(SA::ThisMorning(), std::mktime(&morning));
  EXPECT_EQ(SA::MaxLifeTime(), std::mktime(&later));

  KxQRMSvrIniParameters::setStateServer("127.0.0.1", 0, 200, 2);
  SA agent;
  kstr::diag::KxInspector inspector;
  // Constructing the agent is enough for inspection to find it; init has not been called.
  ASSERT_TRUE(kstr::diag::KxDiagManager::Inspect("FilteringService.State.StateAgent", inspector));
  ASSERT_EQ(inspector.GetValues().size(), 1u);
  EXPECT_EQ(inspector.GetValues()[0].first, "StateServerInfo");
  EXPECT_EQ(inspector.GetValues()[0].second,
            "NumGetQuotaRequests0\nNumSetQuotaRequests0\nNumGetQuotaRequestsErrors0\n"
            "NumSetQuotaRequestsErrors0\nNumReauthFromStateServer0\n");
}

}  // namespace
