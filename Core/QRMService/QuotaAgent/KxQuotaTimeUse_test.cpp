/*
 * Follows quota time through the agent, the policy agent's session times and the shared state
 * server. An availability query creates the local entry and merges in the server's count; a start
 * then charges one interval, writes the server record and sets the end of the session. A start
 * needs that earlier query, because it does not create entries itself. Further tests cover stale
 * or differing counts, refused server writes and calls that name nobody.
 */
#include <gtest/gtest.h>

#include "KxQuotaAgentTestSupport.h"
#include "LogCapture.h"

namespace {

using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
using Record = kxtest::InMemoryStateServer::Record;

const KxUser kTimeAnn(L"LDAP://dc=corp,dc=com/cn=ann");
// The server's key is the user's path followed by "_quota"; for a workstation the address takes
// the place of the path.
const std::string kAnnKey = "LDAP://dc=corp,dc=com/cn=ann_quota";
const KxWString kStaff(L"ldap://dc=corp,dc=com/cn=staff");
const KxInetAddress kPc("10.0.0.7");

class QuotaTimeUseTest : public kxtest::QuotaAgentFixture {
 protected:
  // Ann in a group of `minutes`, interval 15, no network quota.
  void GroupQuota(unsigned short minutes) {
    Config().SetData(kStaff, minutes);
    Config().SetIntervalTime(15);
    m_policy->SetCachedUserGroups(kTimeAnn.getPath(), {kStaff});
  }
  // -1 stands for a missing record and so stays distinct from a record with 0 minutes.
  short ServerTimeUsed(const std::string& key) {
    Record r;
    return m_server.Get(key, r) ? kxtest::InMemoryStateServer::TimeUsed(r) : -1;
  }
};

TEST_F(QuotaTimeUseTest, AStartChargesOneIntervalAndRecordsTheSession) {
  GroupQuota(60);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 60);
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), 15);
  // 15 minutes are 900 seconds, so the session that starts at 15:00 ends at 15:15.
  EXPECT_EQ(m_policy->GetUsersLastQuotaSessionTimeout(kTimeAnn, kPc), kxtest::kToday15h + 900);
  EXPECT_EQ(ServerTimeUsed(kAnnKey), 15);
  Record r;
  ASSERT_TRUE(m_server.Get(kAnnKey, r));
  EXPECT_EQ(r.start, static_cast<std::uint32_t>(kxtest::kToday15h));
  EXPECT_EQ(r.duration, 900u);

  const int sets = m_server.Sets();
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);  // inside the session: nothing
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), 15);
  // Counting the writes shows that the second start did not rewrite even the same values.
  EXPECT_EQ(m_server.Sets(), sets);

  // 16 minutes take the clock one minute past the end of the session, so the next start charges
  // again.
  m_clock.Advance(KxTimePeriod(0, 0, 16));
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 45);
  // With 50 of 60 minutes used, 10 are left. The start charges those instead of 15, and the
  // session lasts just 600 seconds.
  m_agent->setQuotaTimeUsed(kTimeAnn, kPc, 50);
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), 60);
  EXPECT_EQ(m_policy->GetUsersLastQuotaSessionTimeout(kTimeAnn, kPc), kxtest::kToday15h + 16 * 60 + 600);
}

// Ann has both a group quota of 60 and a network quota of 30. The setting decides which one an
// availability query reports, but a start charges the network in either case worth testing here:
// the one that reports the group.
TEST_F(QuotaTimeUseTest, PrecedenceOrdersTheAnswerButNotTheCharge) {
  GroupQuota(60);
  KxQuotaData::_networkRange net;
  net.beginIP = KxInetAddress("10.0.0.0");
  net.endIP = KxInetAddress("10.0.0.255");
  net.quotaTime = 30;
  Config().SetData(net);
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(true);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 60);
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(false);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 30);
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(true);
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(L""), kPc), 15);  // the network was charged
  // Asks for Ann's own entry, which must stay uncharged.
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), 0);
  EXPECT_EQ(ServerTimeUsed("10.0.0.7_quota"), 15);
}

TEST_F(QuotaTimeUseTest, ServerCountsOfTodayRaiseTheLocalOnes) {
  GroupQuota(60);
  Record today;
  // 14:00 today. Its 40 used minutes count against the 60, leaving 20.
  today.start = static_cast<std::uint32_t>(kxtest::kToday15h - 3600);
  today.duration = 900;
  today.data = kxtest::InMemoryStateServer::QuotaData(40);
  m_server.Put(kAnnKey, today);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 20);
  m_agent->setQuotaTimeUsed(kTimeAnn, kPc, 25);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 20);  // never lowered: raised to 40 again
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), 40);

  Record yesterday = today;
  // 23:00 of the day before, so its 50 minutes must not count today.
  yesterday.start = static_cast<std::uint32_t>(kxtest::kMidnight - 3600);
  yesterday.data = kxtest::InMemoryStateServer::QuotaData(50);
  m_server.Put(kAnnKey, yesterday);
  // Drops the local count of 40; otherwise it would still lower the answer of 60 expected next.
  m_agent->cleanup();
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(kTimeAnn, kPc), 60);
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);
  EXPECT_EQ(ServerTimeUsed(kAnnKey), 15);  // a fresh record
}

// The local count is 30 and the server's is 20. After a session today the local one is believed,
// and the start records 30 + 15 = 45. Without one it is taken as outdated: the start records 20 +
// 15 = 35 and removes the local entry.
TEST_F(QuotaTimeUseTest, LocalCountAheadOfTheServer) {
  // A user quota: the start reads only the user's record.
  Config().SetData(kTimeAnn, 60);
  Config().SetIntervalTime(15);
  for (bool lastSessionToday : {true, false}) {
    SCOPED_TRACE(lastSessionToday ? "last session today" : "no session today");
    m_agent->cleanup();
    Record accepted;
    accepted.start = static_cast<std::uint32_t>(kxtest::kToday15h - 7200);
    accepted.duration = 900;
    accepted.data = kxtest::InMemoryStateServer::QuotaData(20);
    m_server.Put(kAnnKey, accepted);
    // The time given is 14:00, already past at 15:00, so the start does not fall inside a running
    // session. 0 stands for no session.
    m_policy->userUsedQuota(kTimeAnn, kPc, lastSessionToday ? static_cast<long>(kxtest::kToday15h - 3600) : 0);
    m_agent->getQuotaTimeAvailable(kTimeAnn, kPc);
    m_agent->setQuotaTimeUsed(kTimeAnn, kPc, 30);
    m_agent->startQuotaTimeUse(kTimeAnn, kPc);
    EXPECT_EQ(ServerTimeUsed(kAnnKey), lastSessionToday ? 45 : 35);
    EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), lastSessionToday ? 45 : -1);  // the entry was deleted
    m_policy->userUsedQuota(kTimeAnn, kPc, 0);
  }
}

// One refusal is cured by reading the record again and writing once more. A second one ends the
// attempt with a warning and leaves the server at 0. The user's session is started in both cases.
TEST_F(QuotaTimeUseTest, RefusedWriteIsReadAgainAndRetriedOnce) {
  GroupQuota(60);
  const std::string warning = "Could not get quota data for LDAP://dc=corp,dc=com/cn=ann in State Server userUsedQuota";
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    m_agent->cleanup();
    // Removes the session left by the previous round; inside it, the start would do nothing.
    m_policy->userUsedQuota(kTimeAnn, kPc, 0);
    Record earlier;
    earlier.start = static_cast<std::uint32_t>(kxtest::kToday15h - 7200);
    earlier.duration = 60;
    earlier.data = kxtest::InMemoryStateServer::QuotaData(0);
    m_server.Put(kAnnKey, earlier);
    kxtest::LogCapture log("FilteringService.Quota");
    m_agent->getQuotaTimeAvailable(kTimeAnn, kPc);
    // Armed after the query and just before the start, so the refusals meet the start's own write.
    m_server.FailSets(5, refusals);
    m_agent->startQuotaTimeUse(kTimeAnn, kPc);
    EXPECT_TRUE(log.Contains("Gencount out of sync, trying again."));
    EXPECT_EQ(log.Has(LV_WARN, warning), refusals == 2);
    EXPECT_EQ(ServerTimeUsed(kAnnKey), refusals == 2 ? 0 : 15);
    EXPECT_EQ(m_policy->GetUsersLastQuotaSessionTimeout(kTimeAnn, kPc), kxtest::kToday15h + 900);
  }
}

TEST_F(QuotaTimeUseTest, NobodyAndNoEntry) {
  kxtest::LogCapture log("FilteringService.Quota");
  // With neither a name nor an address there is nothing to look up, so the answer is 0 with an
  // error logged.
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(KxUser(L""), KxInetAddress()), 0);
  EXPECT_TRUE(log.Has(LV_ERROR,
                      "KxQuotaAgent::getQuotaTimeAvailable: No IP or User Name provided, no State Server entry found"));
  // -1 says that there is no entry, as opposed to an entry with 0 minutes used.
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kTimeAnn, kPc), -1);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(L""), kPc), -1);
  m_agent->setQuotaTimeUsed(kTimeAnn, kPc, 5);
  m_agent->setQuotaTimeUsed(KxUser(L""), kPc, 5);
  EXPECT_EQ(m_agent->UserEntries() + m_agent->WkStaEntries(), 0u);
  m_agent->startQuotaTimeUse(kTimeAnn, kPc);  // a start never creates an entry
  EXPECT_EQ(m_agent->UserEntries() + m_agent->WkStaEntries(), 0u);
  // Without an entry, the start must not reach the server either.
  EXPECT_EQ(m_server.Sets(), 0);
}

// No network quota exists, so the default of 20 applies and one interval of 15 is charged. With an
// empty user, the address alone identifies the entry, the server record and the session.
TEST_F(QuotaTimeUseTest, WorkstationWithoutNamedUser) {
  Config().SetIntervalTime(15);
  Config().SetDefaultTime(20);
  EXPECT_EQ(m_agent->getQuotaTimeAvailable(KxUser(L""), kPc), 20);
  m_agent->startQuotaTimeUse(KxUser(L""), kPc);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(L""), kPc), 15);
  EXPECT_EQ(ServerTimeUsed("10.0.0.7_quota"), 15);
  EXPECT_TRUE(m_policy->userInQuotaSession(KxUser(L""), kPc));
}

}  // namespace
