/*
 * Exercises the two kinds of quota entry directly, without the quota agent: one for a workstation
 * address, one for a named user with user, group and domain levels. An entry copies times from the
 * configuration together with a key, hands out minutes in interval-sized slices and adds them to
 * its time used. Remaining-time calls come before starts, because a start works from the time
 * already stored. The tests also cover the byte records, the printed and inspected text, and the
 * registration of entries for inspection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ByteBuilder.h"
#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxInspector.h"
#include "KxNameGroupSurfer.h"
#include "KxPolicyAgent.h"
#include "KxQuotaData_Test.h"
#include "KxStringDevice.h"
#include "KxWkStaNetWorkSurfer.h"
#include "ResetPlatform.h"

namespace {

using kxtest::ByteBuilder;

constexpr auto SurferRange = &KxQuotaData_Test::Range;

// Gives each test a reset platform, an installed policy agent and an empty configuration. The
// entries are handed the configuration but not m_policy; the group level finds that agent through
// setYourself().
class SurferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    m_policy.setYourself();
    auto set = std::make_unique<KxPolicySetData>();
    // The raw pointer is taken before the move, since `set` gives up the object. The agent owns it
    // from then on, and m_set just lets a test change its settings.
    m_set = set.get();
    m_policy.SetDataForTests(std::move(set));
  }
  KxQuotaData_Test m_data{nullptr};
  KxPolicyAgent m_policy;
  KxPolicySetData* m_set = nullptr;
};

TEST_F(SurferTest, WorkstationChargesIntervalsOfItsNetworkAndTheDefault) {
  m_data.SetData(SurferRange("10.0.0.0", "10.0.0.255", 30));
  m_data.SetIntervalTime(15);
  // The entry keeps a pointer to m_data, so it must not outlive it.
  KxWkStaNetWorkSurfer s(KxInetAddress("10.0.0.7"), m_data);
  EXPECT_EQ(s.startWkStaNetQuotaTime(), -1);  // nothing read yet
  EXPECT_EQ(s.getWkStaNetTimeRemaining(), 30);
  EXPECT_EQ(s.startWkStaNetQuotaTime(), 15);
  EXPECT_EQ(s.startWkStaNetQuotaTime(), 15);
  // Two slices of 15 have used up the 30 minutes. 0 says that the quota applies but is spent,
  // while -1 says that it does not apply.
  EXPECT_EQ(s.startWkStaNetQuotaTime(), 0);
  EXPECT_EQ(s.getTimeUsed(), 30);
  EXPECT_EQ(s.getWkStaNetTimeRemaining(), 0);

  s.setTimeUsed(25);
  // 30 - 25 leaves 5, less than the interval of 15, so 5 is charged.
  EXPECT_EQ(s.startWkStaNetQuotaTime(), 5);
  EXPECT_EQ(s.getTimeUsed(), 30);

  KxWkStaNetWorkSurfer outside(KxInetAddress("192.168.0.1"), m_data);
  m_data.SetDefaultTime(20);
  EXPECT_EQ(outside.getWkStaNetTimeRemaining(), -1);
  EXPECT_EQ(outside.startWkStaNetQuotaTime(), -1);
  EXPECT_EQ(outside.getTimeUsed(), 0);
  EXPECT_EQ(outside.getDefaultTimeRemaining(), 20);
  EXPECT_EQ(outside.startDefaultQuotaTime(), 15);
  EXPECT_EQ(outside.startDefaultQuotaTime(), 5);
  // A default of 0 means no default quota. The start has to answer -1 too, though 20 minutes are
  // already used and a spent quota would give 0.
  m_data.SetDefaultTime(0);
  EXPECT_EQ(outside.getDefaultTimeRemaining(), -1);
  EXPECT_EQ(outside.startDefaultQuotaTime(), -1);
}

TEST_F(SurferTest, WorkstationReadsANewKeyAtTheNextRemainingTimeCall) {
  m_data.SetData(SurferRange("10.0.0.0", "10.0.0.255", 30));
  m_data.SetIntervalTime(60);
  KxWkStaNetWorkSurfer s(KxInetAddress("10.0.0.7"), m_data);
  EXPECT_EQ(s.getWkStaNetTimeRemaining(), 30);
  // Replacing the networks moves the key from 1 to 2, which is what the entry compares.
  m_data.ReplaceNetworks({SurferRange("10.0.0.7", "10.0.0.7", 99)});
  EXPECT_EQ(s.startWkStaNetQuotaTime(), 30);  // a start uses the stored time
  EXPECT_EQ(s.getConfigKey(), 1u);
  // Clears the 30 minutes just charged; otherwise the next answer would be 99 - 30 = 69.
  s.setTimeUsed(0);
  EXPECT_EQ(s.getWkStaNetTimeRemaining(), 99);
  EXPECT_EQ(s.getConfigKey(), 2u);
}

TEST_F(SurferTest, WorkstationRecord) {
  m_data.SetCurrentConfigKey(7);
  KxWkStaNetWorkSurfer s(KxInetAddress("10.1.2.3"), m_data);
  s.setTimeUsed(15);
  m_data.SetData(SurferRange("10.1.2.3", "10.1.2.3", 30));
  // Called for its side effect: it stores key 7 and time 30 in the entry. Without it the record
  // would hold key 0 and time -1.
  s.getWkStaNetTimeRemaining();
  std::string bytes;
  {
    KxStringDevice device(bytes);
    KxBStream out(device);
    EXPECT_EQ(s.save(out), 24);
  }
  // The address is stored as IPv4-mapped IPv6: ten zero bytes, two of 0xFF, then 10.1.2.3. With
  // time used, key and configured time that makes 24 bytes.
  EXPECT_EQ(bytes, ByteBuilder().u32(0).u32(0).u32(0xFFFF).u8(10).u8(1).u8(2).u8(3).i16(15).u32(7).i16(30).bytes());

  KxStringDevice device(bytes);
  KxBStream in(device);
  KxWkStaNetWorkSurfer loaded(m_data);
  // An allowance of 0 must not consume anything, or the real load below would start in the middle
  // of the record.
  EXPECT_EQ(loaded.load(in, 0), 0);
  EXPECT_EQ(loaded.getIpAddress(), KxInetAddress());
  EXPECT_EQ(loaded.load(in, 24), 24);
  EXPECT_EQ(loaded.getIpAddress().ToString(), "10.1.2.3");
  EXPECT_TRUE(loaded.getIpAddress().IsV4());
  EXPECT_EQ(loaded.getIpAddress().GetPort(), 0);
  EXPECT_EQ(loaded.getTimeUsed(), 15);
  EXPECT_EQ(loaded.getConfigKey(), 7u);
  EXPECT_EQ(loaded.getConfigTime(), 30);
}

const KxUser kSurferAnn(L"LDAP://dc=corp,dc=com/cn=ann");

TEST_F(SurferTest, NamedUserLevelsTable) {
  // The user level: starts grant slices until the configured time is used.
  struct {
    unsigned short configured;
    std::vector<short> grants;
  } slices[] = {{30, {10, 10, 10, 0}}, {25, {10, 10, 5, 0}}};
  // The interval is left at its initial 10 minutes, so 25 is granted as 10, 10 and 5.
  for (const auto& c : slices) {
    KxQuotaData_Test data(nullptr);
    data.SetData(kSurferAnn, c.configured);
    KxNameGroupSurfer s(kSurferAnn, data);
    EXPECT_EQ(s.getUserTimeRemaining(), static_cast<short>(c.configured));
    for (short g : c.grants) EXPECT_EQ(s.startUserQuotaTime(), g);
  }

  KxQuotaData_Test data(nullptr);
  data.SetData(kSurferAnn, 0);
  // A configured 0 is not a quota of no minutes but falls back on the default. When the default is
  // 0 as well, no quota applies and the answer is -1.
  KxNameGroupSurfer zero(kSurferAnn, data);
  EXPECT_EQ(zero.getUserTimeRemaining(), 60);  // the default
  data.SetDefaultTime(0);
  data.SetCurrentConfigKey(2);
  EXPECT_EQ(zero.getUserTimeRemaining(), -1);

  // Domain: the full domain first, then its last component alone.
  KxQuotaData_Test domains(nullptr);
  // Just dc=com is configured, while Ann belongs to dc=corp,dc=com, so the 40 must come from the
  // second, shorter lookup.
  domains.SetData(KxDirectoryPath(L"LDAP", L"", L"dc=com", L""), 40);
  KxNameGroupSurfer d(kSurferAnn, domains);
  EXPECT_EQ(d.getDomainTimeRemaining(), 40);
  EXPECT_EQ(d.startDomainQuotaTime(), 10);
}

// With more restrictive blocking the smallest group time counts, otherwise the largest.
// Unconfigured groups are passed over, and -1 remains when no group has a time. A group configured
// as 0 takes the default, and stays in the comparison as 0 minutes when the default is 0 too.
TEST_F(SurferTest, GroupLevelCombinesByTheBlockingSetting) {
  struct Case {
    const char* name;
    std::vector<std::pair<const wchar_t*, int>> groups;  // -1: not configured
    short defaultTime;
    short more, least;
  };
  const Case cases[] = {
      {"20 and 45", {{L"g1", 20}, {L"g2", 45}}, 60, 20, 45},
      {"all unconfigured", {{L"g1", -1}, {L"g2", -1}}, 60, -1, -1},
      {"no groups", {}, 60, -1, -1},
      {"first 0 without default, then 40", {{L"g0", -1}, {L"g1", 0}, {L"g2", 40}}, 0, 0, 40},
      {"0 takes the default", {{L"g1", 0}, {L"g2", 45}}, 30, 30, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KxQuotaData_Test data(nullptr);
    data.SetDefaultTime(c.defaultTime);
    std::vector<KxWString> paths;
    for (const auto& [name, minutes] : c.groups) {
      const KxWString path = KxWString(L"ldap://dc=corp,dc=com/cn=") + name;
      paths.push_back(path);
      // A group marked -1 is still one of the user's groups; it merely gets no configured time.
      if (minutes >= 0) data.SetData(path, static_cast<unsigned short>(minutes));
    }
    m_policy.SetCachedUserGroups(kSurferAnn.getPath(), paths);
    // Goes through m_set, the policy data that the agent already holds.
    m_set->SetUseMoreRestrictiveBlockingForTests(true);
    KxNameGroupSurfer s(kSurferAnn, data);
    EXPECT_EQ(s.getGroupTimeRemaining(), c.more);
    // Noticed at the next call without any change of the configuration.
    m_set->SetUseMoreRestrictiveBlockingForTests(false);
    EXPECT_EQ(s.getGroupTimeRemaining(), c.least);
  }
}

TEST_F(SurferTest, GroupLevelPassesThePolicyAgentsErrorOn) {
  // Takes the policy data away, so that asking the agent for it throws. The configured group time
  // of 20 must not hide that.
  m_policy.SetDataForTests(nullptr);
  m_data.SetData(KxWString(L"ldap://dc=corp,dc=com/cn=staff"), 20);
  m_policy.SetCachedUserGroups(kSurferAnn.getPath(), {KxWString(L"ldap://dc=corp,dc=com/cn=staff")});
  KxNameGroupSurfer s(kSurferAnn, m_data);
  // A try block rather than EXPECT_THROW, because the message is checked as well.
  try {
    s.getGroupTimeRemaining();
    ADD_FAILURE() << "no exception";
  } catch (const KxException& e) {
    EXPECT_STREQ(e.what(), "KxPolicyAgent::getData() data is NULL, startup/shutdown?");
  }
}

TEST_F(SurferTest, NamedUserRecordRoundTrip) {
  KxQuotaData_Test data(nullptr);
  data.SetData(kSurferAnn, 30);
  data.SetCurrentConfigKey(9);
  KxNameGroupSurfer s(kSurferAnn, data);
  // Stores the configured 30 and key 9 in the entry; the start after it charges 10 minutes. Both
  // must reappear after loading.
  s.getUserTimeRemaining();
  s.startUserQuotaTime();
  std::string bytes;
  {
    KxStringDevice device(bytes);
    KxBStream out(device);
    EXPECT_EQ(s.save(out), static_cast<int>(23 + 4 * kSurferAnn.getPath().size()));
  }
  ASSERT_EQ(bytes.size(), 23 + 4 * kSurferAnn.getPath().size());
  // The flag is the record's last byte, and 1 is the one value tried here that reads as set.
  for (unsigned char flag : {0, 1, 2}) {
    std::string record = bytes;
    record.back() = static_cast<char>(flag);
    KxStringDevice device(record);
    KxBStream in(device);
    KxNameGroupSurfer loaded(KxUser(L""), data);
    EXPECT_EQ(loaded.load(in, 0), 0);
    // The allowance is an upper bound: out of 1000 allowed bytes the record takes 23 + 4 * 28 =
    // 135 and reports that number.
    EXPECT_EQ(loaded.load(in, 1000), static_cast<int>(record.size()));
    EXPECT_EQ(loaded.getUser().getPath(), kSurferAnn.getPath());
    EXPECT_EQ(loaded.getTimeUsed(), 10);
    kstr::diag::KxInspector inspector;
    loaded.HandleInspection(inspector);
    const auto& v = inspector.GetValues();
    // Stops the test before the indexing below if a value is missing. The trailing blanks in the
    // keys are part of the reported names.
    ASSERT_EQ(v.size(), 9u);
    const char* keys[] = {"timeUsed ", "configUserQuotaTime ", "userConfigKey ", "configGroupQuotaTime ",
                          "groupConfigKey ", "configDomainQuotaTime ", "domainConfigKey ",
                          "moreLeastRestrictive ", "defaultTimeVer "};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i].first, keys[i]);
    EXPECT_EQ(v[1].second, "30");
    EXPECT_EQ(v[2].second, "9");
    EXPECT_EQ(v[7].second, flag == 1 ? "1" : "0");
  }
}

TEST_F(SurferTest, PrintSelfLevels) {
  // No remaining time is ever asked for, so the details show the starting values: -1 for each
  // configured time and 0 for each key.
  KxNameGroupSurfer s(kSurferAnn, m_data);
  std::ostringstream general, details;
  s.PrintSelf(general, KxPrintSelf::eGeneral);
  EXPECT_EQ(general.str(), "  NameGroupSurfer\r\n\r\n");
  s.PrintSelf(details, KxPrintSelf::eDetails);
  EXPECT_EQ(details.str(),
            "  NameGroupSurfer\r\n"
            "    User: LDAP://dc=corp,dc=com/cn=ann time used: 0 minutes\r\n"
            "    Configured user quota time: -1 User config key: 0\r\n"
            "    Configured group quota time: -1 Group config key:  0\r\n"
            "    Configured domain quota time: -1 Domain config key:  0\r\n"
            "    More restrictive currently in effect: 0\r\n"
            " Group Default Time version:  0\r\n\r\n");
}

TEST_F(SurferTest, SharedInspectionNameLeavesNoDanglingRegistration) {
  const std::string name = "FilteringService.Quota.NameGroupSurfer";
  std::vector<std::unique_ptr<KxNameGroupSurfer>> surfers;
  for (int i = 0; i < 6; ++i) surfers.push_back(std::make_unique<KxNameGroupSurfer>(kSurferAnn, m_data));
  // The copy outlives all the originals, which lets the last check prove that it is not
  // registered.
  KxNameGroupSurfer copy(*surfers[0]);
  // Three registered entries remain under the name, so the inspection must still reach a live one.
  surfers.erase(surfers.begin() + 3, surfers.end());  // the last registered go first
  kstr::diag::KxInspector inspector;
  EXPECT_TRUE(kstr::diag::KxDiagManager::Inspect(name, inspector));
  surfers.clear();
  inspector.Clear();
  EXPECT_FALSE(kstr::diag::KxDiagManager::Inspect(name, inspector));  // a copy never registers

  auto w1 = std::make_unique<KxWkStaNetWorkSurfer>(KxInetAddress("10.0.0.1"), m_data);
  KxWkStaNetWorkSurfer w2(KxInetAddress("10.0.0.2"), m_data);
  // Here the entry registered first goes first. The later one must stay reachable, which its
  // address proves.
  w1.reset();
  inspector.Clear();
  ASSERT_TRUE(kstr::diag::KxDiagManager::Inspect("FilteringService.Quota.WkStaNetWorkSurfer", inspector));
  EXPECT_EQ(inspector.GetValues()[0].second, "10.0.0.2");
}

}  // namespace
