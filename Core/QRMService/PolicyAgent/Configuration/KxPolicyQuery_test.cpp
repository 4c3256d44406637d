/*
 * Checks how the policy set answers queries: which policies apply to a user, address and role, how
 * their periods merge into a week of 672 quarter-hour slots, what is cached and which target is
 * reported for a block. Seed describes the broker model, Connect builds the connected broker, role
 * agent and policy set on it, and the tests then query m_set. Group membership comes from the
 * agent's cache, which Groups fills, and must be set before the query that needs it. Cached
 * results depend on the precedence switch, so a test that changes it calls Load before it builds
 * again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AcceptingPolicyConfiguration.h"
#include "BrokerFixture.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "IClient.h"
#include "KxCategorySet.h"
#include "KxConnectedBroker.h"
#include "KxDALTConnection.h"
#include "KxPolicyAgent.h"
#include "KxPolicyLoader.h"
#include "KxPolicySetData.h"
#include "KxProtocolRuleSet.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxSemReadLock.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;

namespace {

const std::uint32_t kQueryH = 3600;
// One bit per day, with Sunday as bit 0: Monday is bit 1 and Saturday bit 6. The weekdays 0x3E are
// bits 1 to 5. The bit number is also the day number used in slot arithmetic.
const std::uint32_t kWeek = 0x7F, kWeekdays = 0x3E, kMonday = 0x02, kTuesday = 0x04, kSaturday = 0x40;
const char* const kQuerySA = "Super Administrator";
const std::time_t kMonday10 = 1797242400;          // Monday 2026-12-14 10:00:00 UTC: slot 136
const std::time_t kSaturdayLast = 1797724799;      // Saturday 2026-12-19 23:59:59 UTC
// A slot is day * 96 + quarter of the day. Monday is day 1, so 08:00 is 96 + 32 = 128 and 10:00 is
// 96 + 40 = 136.
const int kMon0800 = 128, kMon1000 = 136;

// Moves 1 ms on at every reading.
class SteppingClock : public kstr::Clock::Source {
 public:
  // Installs itself as the clock source and keeps the former one, which the destructor puts back.
  explicit SteppingClock(std::int64_t startMicros) : m_us(startMicros), m_previous(kstr::Clock::SetSource(this)) {}
  ~SteppingClock() override { kstr::Clock::SetSource(m_previous); }
  timespec Now() const override {
    // fetch_add returns the value before the step, so the first reading is exactly the start time
    // and the second is 1 ms later.
    const std::int64_t us = m_us.fetch_add(1000);
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  }

 private:
  // Mutable because Now is const yet has to advance, and atomic so that readings from several
  // threads each get their own step. It is declared before m_previous, so it already holds the
  // start time when the source is installed.
  mutable std::atomic<std::int64_t> m_us;
  const kstr::Clock::Source* m_previous;
};

KxInetAddress Ip(const char* text) { return KxInetAddress(std::string(text)); }
KxUser User(const char* path) { return KxUser(makeWideString(path)); }

// Role "Super Administrator" holds the model; "Sales" and "Other" stand
// beside it. Every set and policy is named after what it is for.
class PolicyQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    m_fx.Root();
    // Registers m_agent as the singleton, so that the groups stored through Groups are the ones
    // the queries find.
    m_agentSlot = std::make_unique<kxtest::ScopedSingleton<KxPolicyAgent>>(&m_agent);
  }
  // The precedence switch is static and would carry over into the next test. The rest is taken
  // down in the reverse order of Connect: the policy set first, then the singleton slot before the
  // role agent it points to, and the broker last.
  void TearDown() override {
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(false);
    m_set.reset();
    m_roleSlot.reset();
    m_roles.reset();
    m_broker.reset();
  }

  void Seed() {
    m_fx.Role(kQuerySA).SubRole("Sales").SubRole("Other");
    kxtest::RoleBuilder sa = m_fx.Role(kQuerySA);
    for (const char* c : {"CU", "CA", "CR1", "CR2", "CR3", "CG1", "CG2", "CD1", "CD2", "CDef", "CE"}) sa.CategorySet(c);
    // The Default-mode set exists for categories alone. Protocol and cloud-application queries
    // have no such fallback, which ProtocolAndCloudPolicies relies on.
    sa.CategorySet("Default", ICategorySet::Default);
    for (const char* p : {"PU", "PA", "PG1", "PG2"}) sa.ProtocolSet(p);
    for (const char* a : {"AU", "AA", "AG1", "AG2"}) sa.CasbSet(a);
    // "U" covers just working hours, so slots outside them reveal which policy comes next. "Late"
    // covers the last quarter of Saturday, slot 6 * 96 + 95 = 671. "Evening" is not in force at
    // Monday 10:00, the time used by the block information test.
    sa.Policy("U").Period("CU", "PU", "AU", kWeekdays, 8 * kQueryH, 17 * kQueryH)
        .Policy("A").Period("CA", "PA", "AA", kWeek, 0, 24 * kQueryH)
        .Policy("R1").Period("CR1", "PA", "", kWeek, 0, 24 * kQueryH)
        .Policy("R2").Period("CR2", "PA", "", kWeek, 0, 24 * kQueryH)
        .Policy("R3").Period("CR3", "PA", "", kWeek, 0, 24 * kQueryH)
        .Policy("G1").Period("CG1", "PG1", "AG1", kWeek, 0, 24 * kQueryH)
        .Policy("G2").Period("CG2", "PG2", "AG2", kWeek, 0, 24 * kQueryH)
        .Policy("D1").Period("CD1", "PA", "", kWeek, 0, 24 * kQueryH)
        .Policy("D2").Period("CD2", "PA", "", kWeek, 0, 24 * kQueryH)
        .Policy("Evening").Period("CE", "PA", "", kMonday, 18 * kQueryH, 20 * kQueryH)
        .Policy("Late").Period("CE", "PA", "", kSaturday, 23 * kQueryH + 45 * 60, 24 * kQueryH)
        .Policy("Default", true).Period("CDef", "PA", "", kMonday, 10 * kQueryH, 11 * kQueryH)
        .Policy("Unassigned").Period("Default", "", "", kMonday, 0, kQueryH);  // loads the Default set
    sa.User("WinNT://corp/u").PolicyRule("U")
        .User("WinNT://corp/v").PolicyRule("G1")
        .User("WinNT://corp/e").PolicyRule("Evening")
        .User("WinNT://corp/late").PolicyRule("Late")
        .Group("WinNT://corp/ga").PolicyRule("G1")
        .Group("WinNT://corp/gb").PolicyRule("G2")
        .Domain("LDAP://srv dc=corp,dc=com").PolicyRule("D1")
        .Domain("LDAP://srv dc=com").PolicyRule("D2")
        .Network("10.0.0.5", "10.0.0.5").PolicyRule("A")
        .Network("10.0.0.0", "10.0.3.255").PolicyRule("R2")
        .Network("10.0.0.0", "10.0.0.255").PolicyRule("R1")
        .Network("9.0.0.0", "10.0.0.255").PolicyRule("R3")
        .Network("10.5.0.0", "10.5.0.255").PolicyRule("Evening")
        .Network("10.5.0.0", "10.5.255.255").PolicyRule("A");
    m_fx.Role("Sales").CategorySet("CS").Policy("SalesOnly").Period("CS", "", "", kWeek, 0, 24 * kQueryH);
    // The client belongs to the administrator but its policy belongs to Sales, so a query for the
    // administrator's role has to pass over it.
    sa.Network("10.9.9.9", "10.9.9.9").PolicyRule("SalesOnly");
    // The network has no rule of its own. It ties its address to role Other, whose one policy is
    // in force on Tuesday from 10:00 to 11:00.
    m_fx.Role("Other").CategorySet("CO").Policy("Default", true).Period("CO", "", "", kTuesday, 10 * kQueryH, 11 * kQueryH)
        .Network("192.168.5.5", "192.168.5.5");
  }

  // Call it after seeding. The role agent is registered before the policy set is built, and m_sa
  // is read last, from the latest view; N and Joined need it.
  void Connect() {
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    m_roles = std::make_unique<KxRoleAgent>();
    m_roleSlot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(m_roles.get());
    m_set = std::make_unique<KxPolicySetData>();
    m_sa = Id(kQuerySA);
  }
  std::uint32_t Id(const std::string& role) {
    IViewPtr view = m_fx.NewWorkspace()->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == role) return it.Current()->GetID().Object();
    }
    throw std::invalid_argument(role);
  }
  // The role-prefixed name of the administrator's set or policy.
  KxWString N(const std::string& name) { return makeWideString(KxPolicyLoader::CreateRolePrefix(m_sa) + name); }
  // The names of `policies`, each role-prefixed, joined with ",".
  KxWString Joined(const std::vector<std::string>& policies) {
    // Gives the form that GetPolicyNames produces: with 12 as the role id, U and A become
    // "role-12**U,role-12**A".
    KxWString out;
    for (const std::string& p : policies) out += (out.empty() ? KxWString() : KxWString(L",")) + N(p);
    return out;
  }
  void Groups(const char* user, const std::vector<const wchar_t*>& groups) {
    std::vector<KxWString> lower;
    for (const wchar_t* g : groups) lower.push_back(KxGroup(g).getLowerPath());
    m_agent.SetCachedUserGroups(makeWideString(user), lower);
  }
  // The text present before the call must be gone afterwards: the query replaces its output,
  // whereas BuildCommaString appends.
  KxWString Names(const char* user, const char* addr, std::uint32_t role) {
    KxWString names = L"left over";
    m_set->GetPolicyNames(User(user), Ip(addr), role, names, nullptr);
    return names;
  }
  // A slot without a strategy holds null, so it is tested before the name is read. The marker
  // keeps it apart from a set with an empty name.
  static KxWString SlotName(const KxPolicy& p, int slot) {
    return p.GetStrategy(slot) ? p.GetStrategy(slot)->GetName() : KxWString(L"<empty>");
  }

  kxtest::BrokerFixture m_fx;
  // The member order matters: m_service keeps the address of m_config and m_agentSlot that of
  // m_agent. Holders are declared after what they point to and are therefore destroyed first.
  kxtest::AcceptingPolicyConfiguration m_config;
  kxtest::FakeService<KxPolicyConfigurationBase> m_service{&m_config};
  KxPolicyAgent m_agent;
  std::unique_ptr<kxtest::ScopedSingleton<KxPolicyAgent>> m_agentSlot;
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  std::unique_ptr<KxRoleAgent> m_roles;
  std::unique_ptr<kxtest::ScopedSingleton<KxRoleAgent>> m_roleSlot;
  std::unique_ptr<KxPolicySetData> m_set;
  std::uint32_t m_sa = 0;
};

TEST_F(PolicyQueryTest, PolicyDataBuildsItsWeekOnce) {
  Seed();
  Connect();
  // KxPolicyData is used directly here and not through a query of the policy set, so the test
  // takes the read lock itself and holds it while sets are looked up.
  KxSemReadLock<KxStripedRWMutex> lock(m_set->m_lock);
  auto build = [&](const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::string>>& periods) {
    KxPolicyData data(m_sa);
    Policy_t record;
    record.name = L"P";
    data.Load(record);
    // The sets go in as cloud application, category, protocol. Just the category name varies; AU
    // and PU exist in the model, so an unknown category name affects the web slots alone.
    for (const auto& [start, end, days, cats] : periods) data.AddPeriod(start, end, days, N("AU"), N(cats), N("PU"));
    return data;
  };
  auto filled = [](const KxPolicy& p) {
    std::vector<int> slots;
    for (int i = 0; i < KxPolicy::kSlots; ++i) {
      if (p.GetStrategy(i)) slots.push_back(i);
    }
    return slots;
  };
  // Both ends are rounded down to a quarter hour and the end is exclusive. 08:10 to 08:40 gives
  // quarters 32 and 33, on Monday slots 128 and 129. An end at or before the start yields nothing,
  // so 22:00 to 06:00 does not wrap into the next day. An end beyond 24:00 does run on: Saturday
  // 23:30 to 24:30 covers 670 and 671 and then, modulo the week, 0 and 1.
  struct {
    const char* what;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::string>> periods;
    std::vector<int> slots;
  } cases[] = {
      {"no periods", {}, {}},
      {"Monday 08:00-09:00", {{8 * kQueryH, 9 * kQueryH, kMonday, "CU"}}, {128, 129, 130, 131}},
      {"08:10-08:40", {{8 * kQueryH + 600, 8 * kQueryH + 2400, kMonday, "CU"}}, {128, 129}},
      {"22:00-06:00 and start = end", {{22 * kQueryH, 6 * kQueryH, kWeek, "CU"}, {kQueryH, kQueryH, kWeek, "CU"}}, {}},
      {"ends at 24:00", {{23 * kQueryH, 24 * kQueryH, kMonday, "CU"}}, {188, 189, 190, 191}},
      {"runs past Saturday", {{23 * kQueryH + 1800, 24 * kQueryH + 1800, kSaturday, "CU"}}, {0, 1, 670, 671}},
      {"unknown category set", {{0, 24 * kQueryH, kWeek, "nothing"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KxPolicyData data = build(c.periods);
    const auto web = data.CreatePolicy(*m_set);
    EXPECT_EQ(c.slots, filled(*web));
    EXPECT_EQ(L"P", web->GetName());
    EXPECT_EQ(L"P", data.CreateCloudAppPolicy(*m_set)->GetName());
    // Unlike the other two kinds, the protocol policy built from a single record carries no name;
    // the combined one returned by a query does.
    EXPECT_EQ(L"", data.CreateProtocolPolicy(*m_set)->GetPolicyName());
    // The second call hands out the same object, so the week is computed once for each record and
    // kept.
    EXPECT_EQ(web.Get(), data.CreatePolicy(*m_set).Get());
  }
  // A later period wins a shared slot; an unknown category set leaves the
  // web slots empty while the protocol and cloud slots are placed.
  KxPolicyData data = build({{8 * kQueryH, 10 * kQueryH, kMonday, "CU"}, {9 * kQueryH, 11 * kQueryH, kMonday, "CA"}, {0, kQueryH, kMonday, "x"}});
  // The first period fills slots 128 to 135 and the second 132 to 139. They share 132 to 135,
  // which go to "CA", and 131 is the last slot left to "CU". The third period starts at Monday
  // 00:00, slot 96.
  const auto web = data.CreatePolicy(*m_set);
  EXPECT_EQ(N("CU"), SlotName(*web, 131));
  EXPECT_EQ(N("CA"), SlotName(*web, 132));
  EXPECT_EQ(N("CA"), SlotName(*web, 135));
  EXPECT_EQ(L"<empty>", SlotName(*web, 96));
  EXPECT_EQ(N("PU"), data.CreateProtocolPolicy(*m_set)->GetRuleSet(96)->GetProtocolRuleSetName());
  EXPECT_EQ(N("AU"), data.CreateCloudAppPolicy(*m_set)->GetCloudAppSet(96)->GetName());
}

TEST_F(PolicyQueryTest, PolicyNames) {
  Seed();
  Connect();
  Groups("WinNT://corp/u", {L"WinNT://corp/ga", L"WinNT://corp/gb"});
  Groups("WinNT://corp/v", {L"WinNT://corp/ga"});
  const char* bob = "LDAP://srv ou=Sales,dc=corp,dc=com/cn=bob";
  struct {
    const char* user;
    const char* addr;
    bool groupsFirst;
    std::vector<std::string> expected;
  } cases[] = {
      {"WinNT://corp/u", "10.0.0.5", false, {"U", "A", "R3", "R1", "R2", "G1", "G2"}},
      {"WinNT://corp/u", "10.0.0.5", true, {"U", "G1", "G2", "A", "R3", "R1", "R2"}},
      {"WinNT://corp/v", "172.16.0.1", false, {"G1", "G1"}},  // through the user and a group
      {bob, "172.16.0.1", false, {"D1", "D2"}},                // most specific domain first
      {"", "10.0.0.5", false, {"A", "R3", "R1", "R2"}},        // no user path
      {"WinNT://corp/u", "10.9.9.9", false, {"U", "G1", "G2"}},  // another role's policy skipped
      {"WinNT://corp/nobody", "172.16.0.1", false, {"Default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.addr + (c.groupsFirst ? " groups first" : ""));
    // Names follow the switch at once, without a reload, unlike the combined policies, which are
    // cached.
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(c.groupsFirst);
    EXPECT_EQ(Joined(c.expected), Names(c.user, c.addr, m_sa));
  }
  // The role's default name even when the role has no such policy.
  EXPECT_EQ(L"role-7**Default", Names("WinNT://corp/u", "10.0.0.5", 7));

  // The joined text is appended to what is there, with commas between the items but none after the
  // existing text. An empty list leaves the text alone.
  KxWString text = L"x";
  m_set->BuildCommaString({}, text);
  EXPECT_EQ(L"x", text);
  m_set->BuildCommaString({L"a", L"b"}, text);
  EXPECT_EQ(L"xa,b", text);
  // The model has assignments to users, groups, domains and networks, so the policies are not
  // global.
  EXPECT_FALSE(m_set->IsPolicyGlobal());
}

TEST_F(PolicyQueryTest, GlobalPoliciesAssignNetworkAndAddPolicy) {
  // Policies are defined but nobody is assigned one, which is what makes the set global at first.
  m_fx.Role(kQuerySA).CategorySet("C").Policy("P").Period("C", "", "", kWeek, 0, kQueryH).Policy("Q").Period("C", "", "", kWeek, 0, kQueryH);
  Connect();
  EXPECT_TRUE(m_set->IsPolicyGlobal());
  // An unknown policy name is refused and leaves no assignment behind, as the repeated check
  // shows.
  EXPECT_FALSE(m_set->AssignNetwork(Ip("10.1.1.1"), Ip("10.1.1.1"), L"missing"));
  EXPECT_TRUE(m_set->IsPolicyGlobal());
  EXPECT_TRUE(m_set->AssignNetwork(Ip("10.1.1.1"), Ip("10.1.1.1"), N("P")));
  EXPECT_TRUE(m_set->AssignNetwork(Ip("10.1.0.0"), Ip("10.1.255.255"), N("P")));
  EXPECT_TRUE(m_set->AssignNetwork(Ip("10.1.0.0"), Ip("10.1.255.255"), N("Q")));  // replaces
  EXPECT_TRUE(m_set->AssignNetwork(Ip("10.0.0.0"), Ip("10.1.1.255"), N("P")));    // overlaps: kept
  EXPECT_EQ(N("P") + L"," + N("P") + L"," + N("Q"), Names("", "10.1.1.1", m_sa));

  KxPolicyData replacement(m_sa);
  Policy_t record;
  record.name = N("Q");
  replacement.Load(record);
  replacement.AddPeriod(0, 24 * kQueryH, kWeek, L"", N("C"), L"");
  // The record has the name of an existing policy and takes its place. Adding it twice must not
  // double its periods.
  m_set->AddPolicy(replacement);
  m_set->AddPolicy(replacement);
  // GetPolicyData returns raw pointers to the records of the set, so the lock is held for as long
  // as they are read.
  KxSemReadLock<KxStripedRWMutex> lock(m_set->m_lock);
  const std::vector<KxPolicyData*> found = m_set->GetPolicyData(Ip("10.1.2.3"), m_sa);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(1u, found[0]->GetPeriods().size());
  EXPECT_EQ(24 * kQueryH, found[0]->GetPeriods().front().first.endTime);
}

TEST_F(PolicyQueryTest, CombinedWebPolicySlotsAndPrecedence) {
  Seed();
  Connect();
  // The user's weekday hours, the address policy everywhere else.
  const auto p = m_set->CreatePolicy(User("WinNT://corp/u"), Ip("10.0.0.5"), nullptr, false);
  // The name lists all policies that apply, even those that fill no slot: "A" covers the whole
  // week and leaves nothing for the three ranges.
  EXPECT_EQ(Joined({"U", "A", "R3", "R1", "R2"}), p->GetName());
  for (int slot = 0; slot < KxPolicy::kSlots; ++slot) {
    const int day = slot / 96, quarter = slot % 96;
    // Quarters 32 to 67 are 08:00 up to 17:00, with the end exclusive. On Monday that is slots 128
    // to 163.
    const bool work = day >= 1 && day <= 5 && quarter >= 32 && quarter < 68;
    ASSERT_EQ(N(work ? "CU" : "CA"), SlotName(*p, slot)) << slot;
  }
  // Address against group, by the switch; the user's own policy always wins.
  Groups("WinNT://corp/x", {L"WinNT://corp/ga"});
  Groups("WinNT://corp/u", {L"WinNT://corp/ga"});
  for (bool groupsFirst : {false, true}) {
    SCOPED_TRACE(groupsFirst);
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(groupsFirst);
    // The policies built in the previous round followed the other order and would be returned from
    // the cache. The reload drops them.
    m_set->Load();
    EXPECT_EQ(N(groupsFirst ? "CG1" : "CA"),
              SlotName(*m_set->CreatePolicy(User("WinNT://corp/x"), Ip("10.0.0.5"), nullptr, false), 0));
    EXPECT_EQ(N("CU"), SlotName(*m_set->CreatePolicy(User("WinNT://corp/u"), Ip("10.0.0.5"), nullptr, false), kMon0800));
  }
  // Nothing applies: the Default policy's times, then the Default set.
  const auto fallback = m_set->CreatePolicy(User("WinNT://corp/nobody"), Ip("172.16.0.1"), nullptr, false);
  EXPECT_EQ(N("Default"), fallback->GetName());
  // The Default policy is in force on Monday from 10:00 to 11:00, slots 136 to 139. The remaining
  // slots go to the Default category set.
  EXPECT_EQ(N("CDef"), SlotName(*fallback, kMon1000));
  EXPECT_EQ(N("Default"), SlotName(*fallback, 0));
  EXPECT_EQ(N("Default"), SlotName(*fallback, 671));
}

TEST_F(PolicyQueryTest, CachesGroupsReloadsAndConnectionStages) {
  Seed();
  Connect();
  Groups("WinNT://corp/one", {L"WinNT://corp/ga"});
  Groups("WinNT://corp/ab", {L"WinNT://corp/ga", L"WinNT://corp/gb"});
  Groups("WinNT://corp/ba", {L"WinNT://corp/gb", L"WinNT://corp/ga"});
  // The sizes come in pairs, combined before group, for web, protocol and cloud application.
  auto sizes = [&] {
    const KxPolicySetData::CacheSizes s = m_set->GetCacheSizesForTests();
    return std::vector<std::size_t>{s.combinedPolicy, s.groupPolicy, s.combinedProtocol,
                                    s.groupProtocol, s.combinedCloudApp, s.groupCloudApp};
  };
  const KxInetAddress nowhere = Ip("172.16.0.1");
  m_set->CreatePolicy(User("WinNT://corp/one"), nowhere, nullptr, false);
  // One group needs no merging, so its policy goes straight into the combined entry and the group
  // cache stays empty.
  EXPECT_EQ((std::vector<std::size_t>{1, 0, 0, 0, 0, 0}), sizes());
  const auto ab = m_set->CreatePolicy(User("WinNT://corp/ab"), nowhere, nullptr, false);
  EXPECT_EQ(Joined({"G1", "G2"}), ab->GetName());
  EXPECT_EQ(N("CG1") + L"," + N("CG2"), SlotName(*ab, 0));  // several category sets combine
  EXPECT_EQ((std::vector<std::size_t>{2, 1, 0, 0, 0, 0}), sizes());
  m_set->CreatePolicy(User("WinNT://corp/ba"), nowhere, nullptr, false);
  // The same two groups in the other order get a group entry of their own. Order decides
  // precedence, so the two results must not be shared.
  EXPECT_EQ((std::vector<std::size_t>{3, 2, 0, 0, 0, 0}), sizes());

  // A hit returns the same object; a null connection changes nothing; a
  // connection counts the group lookup (once a query, before the lock) and
  // then the lock wait.
  KxDALTConnection connection;
  const auto again = m_set->CreatePolicy(User("WinNT://corp/ab"), nowhere, &connection, false);
  EXPECT_EQ(ab.Get(), again.Get());
  EXPECT_EQ(1u, connection.m_stateCount[33].load());
  EXPECT_EQ(1u, connection.m_stateCount[34].load());
  // The state text holds the latest stage, so finding the lock wait here shows that it came after
  // the group lookup.
  EXPECT_EQ(KxWString(L"waiting for policy data lock"), makeWideString(connection.m_state.get()));
  m_set->CreateProtocolPolicy(User("WinNT://corp/ab"), nowhere, &connection, false);
  EXPECT_EQ(2u, connection.m_stateCount[33].load());
  EXPECT_EQ(2u, connection.m_stateCount[34].load());  // the names and the build share one lookup
  m_set->CreateCloudAppPolicy(User("WinNT://corp/ab"), nowhere, nullptr, false);
  // The web counts do not move. Each of the other kinds gains one combined entry for the user and
  // one group entry for the pair of groups.
  EXPECT_EQ((std::vector<std::size_t>{3, 2, 1, 1, 1, 1}), sizes());

  m_set->Load();
  EXPECT_EQ((std::vector<std::size_t>{0, 0, 0, 0, 0, 0}), sizes());
  const auto rebuilt = m_set->CreatePolicy(User("WinNT://corp/ab"), nowhere, nullptr, false);
  // The test still holds the old policy, so it outlives the reload and its address cannot be
  // reused; a different pointer therefore proves a rebuild.
  EXPECT_NE(ab.Get(), rebuilt.Get());
  EXPECT_EQ(ab->GetName(), rebuilt->GetName());
}

TEST_F(PolicyQueryTest, ProtocolAndCloudPolicies) {
  Seed();
  Connect();
  // Without Default protocol or cloud-application sets the slots that no
  // policy reaches stay empty.
  const auto protocol = m_set->CreateProtocolPolicy(User("WinNT://corp/nobody"), Ip("172.16.0.1"), nullptr, false);
  const auto cloud = m_set->CreateCloudAppPolicy(User("WinNT://corp/nobody"), Ip("172.16.0.1"), nullptr, false);
  EXPECT_EQ(N("Default"), protocol->GetPolicyName());
  EXPECT_EQ(N("PA"), protocol->GetRuleSet(kMon1000)->GetProtocolRuleSetName());
  EXPECT_EQ(nullptr, protocol->GetRuleSet(0).Get());
  EXPECT_EQ(N("Default"), cloud->GetName());
  // The Default policy names no cloud application set, so even the hour in which it is in force
  // stays empty.
  EXPECT_EQ(nullptr, cloud->GetCloudAppSet(kMon1000).Get());
  const auto user = m_set->CreateCloudAppPolicy(User("WinNT://corp/u"), Ip("10.0.0.5"), nullptr, false);
  EXPECT_EQ(N("AU"), user->GetCloudAppSet(kMon0800)->GetName());
  EXPECT_EQ(N("AA"), user->GetCloudAppSet(0)->GetName());

  // Two threads with the same two groups, together, many times over.
  Groups("WinNT://corp/x", {L"WinNT://corp/ga", L"WinNT://corp/gb"});
  Groups("WinNT://corp/u", {L"WinNT://corp/ga", L"WinNT://corp/gb"});
  for (int round = 0; round < 10; ++round) {
    // Emptying the caches makes both threads build the group policy anew in each round instead of
    // finding that of the round before.
    m_set->Load();
    // Each thread waits until both have started, which makes it likely that the two builds
    // overlap.
    std::atomic<int> ready{0};
    KxPolicySetData::protocolPolicyRef_t results[2];
    std::vector<std::thread> threads;
    const char* users[2] = {"WinNT://corp/x", "WinNT://corp/u"};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        // Each thread writes its own element, and the results are read after the joins, so they
        // need no lock.
        results[i] = m_set->CreateProtocolPolicy(User(users[i]), Ip("172.16.0.1"), nullptr, false);
      });
    }
    for (std::thread& t : threads) t.join();
    // The users differ but their group list is the same, so the two builds have to end with one
    // shared entry.
    EXPECT_EQ(1u, m_set->GetCacheSizesForTests().groupProtocol);
    EXPECT_EQ(N("PG1"), results[0]->GetRuleSet(0)->GetProtocolRuleSetName());
    EXPECT_EQ(N("PU"), results[1]->GetRuleSet(kMon0800)->GetProtocolRuleSetName());
    // Outside the hours of "U" the groups decide. For protocols the first group wins the slot,
    // whereas the web policy combines the category sets of both groups.
    EXPECT_EQ(N("PG1"), results[1]->GetRuleSet(0)->GetProtocolRuleSetName());
  }
  Groups("WinNT://corp/one", {L"WinNT://corp/ga"});
  m_set->Load();
  m_set->CreateProtocolPolicy(User("WinNT://corp/one"), Ip("172.16.0.1"), nullptr, false);
  m_set->CreateCloudAppPolicy(User("WinNT://corp/one"), Ip("172.16.0.1"), nullptr, false);
  // As for web policies, a single group leaves the group caches empty.
  EXPECT_EQ(0u, m_set->GetCacheSizesForTests().groupProtocol);
  EXPECT_EQ(0u, m_set->GetCacheSizesForTests().groupCloudApp);
}

TEST_F(PolicyQueryTest, BuildMessages) {
  Seed();
  Connect();
  const KxUser u = User("WinNT://corp/u");
  const KxInetAddress a = Ip("10.0.0.5");
  const std::string names = makeString(Joined({"U", "A", "R3", "R1", "R2"}));
  {
    // This capture ends with its block, before the second one starts listening to the same logger
    // at a different level.
    kxtest::LogCapture log("FilteringService.Policies.Lookup", LV_DEBUG);
    // The first round builds the three policies and the second is answered from the cache, so the
    // messages of both paths are in the log.
    for (int i = 0; i < 2; ++i) {
      m_set->CreatePolicy(u, a, nullptr, false);
      m_set->CreateProtocolPolicy(u, a, nullptr, false);
      m_set->CreateCloudAppPolicy(u, a, nullptr, false);
    }
    EXPECT_TRUE(log.Contains("Create Cloud App policy for WinNT://corp/u/"));
    EXPECT_TRUE(log.Contains(" Policy names: " + names));
    EXPECT_TRUE(log.Has(LV_DEBUG, "Found combined Category set policy, name: " + names));
    EXPECT_TRUE(log.Has(LV_DEBUG, "Found combined Protocol Set policy, name: " + names));
    EXPECT_TRUE(log.Has(LV_DEBUG, "Found combined Cloud App policy, name: " + names));
  }
  // Asked for by the request's trace, the message goes to the logger at
  // debug level, which drops it while debug is off.
  kxtest::LogCapture log("FilteringService.Policies.Lookup", LV_INFO);
  m_set->CreatePolicy(u, a, nullptr, true);
  EXPECT_FALSE(log.Contains("Found combined"));
}

// Reloads swap the policies of u1 and u2 while threads build for both:
// every policy's name must be the names its slots were built from.
TEST_F(PolicyQueryTest, NamesAndSlotsComeFromOneLoad) {
  // The two periods do not overlap: one fills quarters 32 to 47 and the other 52 to 67 of each
  // day. Slots from one load under a name from another would therefore show up in the wrong half.
  kxtest::RoleBuilder sa = m_fx.Role(kQuerySA);
  sa.CategorySet("Morning").CategorySet("Afternoon")
      .Policy("PM").Period("Morning", "", "", kWeek, 8 * kQueryH, 12 * kQueryH)
      .Policy("PA").Period("Afternoon", "", "", kWeek, 13 * kQueryH, 17 * kQueryH)
      .User("WinNT://corp/u1").PolicyRule("PM")
      .User("WinNT://corp/u2").PolicyRule("PA");
  Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, built{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const KxUser user = User(i % 2 ? "WinNT://corp/u2" : "WinNT://corp/u1");
      while (!stop) {
        const auto p = m_set->CreatePolicy(user, Ip("172.16.0.1"), nullptr, false);
        const KxWString morning = SlotName(*p, 8 * 4), afternoon = SlotName(*p, 13 * 4);
        // A swap can happen at any moment, so neither name is an error for either user. The name
        // that was returned decides which slots to expect.
        const bool isMorning = p->GetName() == N("PM");
        if (morning != (isMorning ? N("Morning") : KxWString(L"<empty>")) ||
            afternoon != (isMorning ? KxWString(L"<empty>") : N("Afternoon"))) {
          ++bad;
        }
        ++built;
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    m_fx.Commit([](IView& v) {
      kstr::refcnt_ptr<IDirectoryObject> u1, u2;
      for (auto it = v.GetAllObjects<IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetPath() == "WinNT://corp/u1") u1 = it.Current();
        if (it.Current()->GetPath() == "WinNT://corp/u2") u2 = it.Current();
      }
      // Both policies are read before either rule is changed. Reading p2 after the first change
      // would still work, but reading p1 then would give the policy just assigned, and the swap
      // would be lost.
      kstr::refcnt_ptr<IPolicy> p1 = u1->GetClientRule()->GetPolicy(), p2 = u2->GetClientRule()->GetPolicy();
      SetClientRulePolicy(*u1, p2.get());
      SetClientRulePolicy(*u2, p1.get());
    });
    m_broker->Flush();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, bad.load());
  // Without this check the test would also pass if the threads had built nothing at all.
  EXPECT_GT(built.load(), 0);
}

TEST_F(PolicyQueryTest, BlockInformation) {
  Seed();
  // Slots follow local time, so the zone is fixed to make the faked instant Monday 10:00, slot
  // 136, on any machine.
  kxtest::ScopedTimeZone utc("UTC");
  kxtest::FakeClock clock(kMonday10);
  Connect();
  Groups("WinNT://corp/e", {L"WinNT://corp/ga", L"WinNT://corp/gb"});
  Groups("WinNT://corp/x", {L"WinNT://corp/ga"});
  typedef KxPolicyBlockInfo B;
  // Starts each query with a new record, so that a type left by an earlier call cannot pass for a
  // result.
  auto info = [&](const char* user, const char* addr) {
    KxPolicyBlockInfo i;
    m_set->GetPolicyBlockInfo(User(user), Ip(addr), i);
    return i;
  };
  auto targets = [](const KxPolicyBlockInfo& i) {
    std::vector<KxWString> out;
    for (const auto& t : i.GetTargets()) out.push_back(t.targetName + L"=" + t.policyName);
    return out;
  };
  // The user's policy is not defined now; both groups' are, in group order.
  KxPolicyBlockInfo groups = info("WinNT://corp/e", "172.16.0.1");
  // The user's own policy runs from 18:00 to 20:00 and it is 10:00, so the search goes on to the
  // groups. Both are reported, not just the first.
  EXPECT_EQ(B::TARGET_GROUP, groups.GetTargetType());
  EXPECT_EQ((std::vector<KxWString>{L"winnt://corp/ga=" + N("G1"), L"winnt://corp/gb=" + N("G2")}), targets(groups));
  // Of two ranges the first is not defined now.
  KxPolicyBlockInfo range = info("", "10.5.0.7");
  EXPECT_EQ(B::TARGET_NETWORK, range.GetTargetType());
  EXPECT_EQ((std::vector<KxWString>{L"10.5.0.0 to 10.5.255.255=" + N("A")}), targets(range));
  EXPECT_EQ(B::TARGET_USER, info("WinNT://corp/u", "10.0.0.5").GetTargetType());
  // Address against group, by the switch.
  KxPolicyBlockInfo ip = info("WinNT://corp/x", "10.0.0.5");
  EXPECT_EQ(B::TARGET_IP, ip.GetTargetType());
  // A single address is shown as such, while a real range is written with both ends, as above.
  EXPECT_EQ((std::vector<KxWString>{L"10.0.0.5=" + N("A")}), targets(ip));
  KxQRMSvrIniParameters::setUserGroupIpPrecedence(true);
  m_set->Load();
  EXPECT_EQ(B::TARGET_GROUP, info("WinNT://corp/x", "10.0.0.5").GetTargetType());
  // Nothing assigned: the role's Default policy when it is defined now.
  KxPolicyBlockInfo fallback = info("WinNT://corp/nobody", "172.16.0.1");
  EXPECT_EQ(B::TARGET_DEFAULT, fallback.GetTargetType());
  EXPECT_EQ((std::vector<KxWString>{L"=" + N("Default")}), targets(fallback));
  // The address selects role Other. No policy is assigned, and on Monday its Default policy is not
  // in force, so nothing is reported. The Default category set plays no part in this answer.
  KxPolicyBlockInfo none = info("", "192.168.5.5");  // role Other: its Default is Tuesday's
  EXPECT_EQ(B::TARGET_NONE, none.GetTargetType());
  EXPECT_TRUE(none.GetTargets().empty());
}

TEST_F(PolicyQueryTest, BlockInformationReadsTheClockOnce) {
  Seed();
  kxtest::ScopedTimeZone utc("UTC");
  // Connecting comes before the stepping clock is installed: a reading made while connecting would
  // use up the last millisecond of Saturday.
  Connect();
  // Two readings would pair Saturday with Sunday 00:00:00 (slot 576).
  SteppingClock clock(static_cast<std::int64_t>(kSaturdayLast) * 1000000 + 999000);
  KxPolicyBlockInfo info;
  m_set->GetPolicyBlockInfo(User("WinNT://corp/late"), Ip("172.16.0.1"), info);
  // The policy "Late" is in force in slot 671 alone, so any other slot would give a different
  // target type.
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_USER, info.GetTargetType());
}

TEST(KxPolicyBlockInfoTest, EverySetPolicyReplacesTheRecord) {
  KxPolicyBlockInfo info;
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_NONE, info.GetTargetType());
  info.SetPolicy(User("WinNT://corp/u"), L"p1");
  info.SetPolicy(std::vector<std::pair<KxDirectoryPath, KxWString>>{
      {KxDirectoryPath(KxWString(L"LDAP://srv dc=corp")), L"p2"}, {KxDirectoryPath(KxWString(L"LDAP://srv dc=com")), L"p3"}});
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_DOMAIN, info.GetTargetType());
  ASSERT_EQ(2u, info.GetTargets().size());
  EXPECT_EQ(L"LDAP://srv dc=com", info.GetTargets()[1].targetName);
  // An empty list still sets the type to group and removes the two domain targets, so type and
  // targets have to be read together.
  info.SetPolicy(std::vector<std::pair<KxGroup, KxWString>>{});
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_GROUP, info.GetTargetType());
  EXPECT_TRUE(info.GetTargets().empty());
  info.SetPolicy(L"d");
  EXPECT_EQ(KxPolicyBlockInfo::TARGET_DEFAULT, info.GetTargetType());
  ASSERT_EQ(1u, info.GetTargets().size());
  // The default policy belongs to no particular target, so its entry has an empty target name and
  // just the policy name.
  EXPECT_EQ(L"", info.GetTargets()[0].targetName);
  EXPECT_EQ(L"d", info.GetTargets()[0].policyName);
}

}  // namespace
