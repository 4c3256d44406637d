/*
 * Seeds a broker model with roles and their clients, connects, builds a KxRoleData over it and
 * checks which role id an address and user pair gets. The tests follow one path: the constructor
 * loads the tables, lookup answers from a cache or works the role out, and a reload replaces
 * tables and cache. Results are read through returned ids, captured log lines and events, and the
 * text dump, whose counters show whether a lookup hit the cache. The model must be seeded before
 * Connect, and captures must be in place before KxRoleData is built, because the load already
 * logs.
 */
#include "KxRoleData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "EventLogCapture.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

// The dump's line starting with `head`, or "".
std::string Line(const std::string& dump, const std::string& head) {
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    // Only the start of the line is compared, and the first match wins. A line shorter than the
    // head never matches.
    if (line.compare(0, head.size(), head) == 0) return line;
  }
  return "";
}

std::string Dump(const KxRoleData& data, KxPrintSelf::PrintSelfLevel level = KxPrintSelf::eGeneral) {
  std::ostringstream out;
  data.DumpRoleData(out, level);
  return out.str();
}

// Gives a group path in the lower-cased form KxGroup makes of it, which is the form these tests
// put into the policy agent's group cache.
KxWString GroupKey(const std::string& path) { return KxGroup(makeWideString(path)).getLowerPath(); }

// GoogleTest builds a new fixture for each test and calls SetUp after the members are constructed.
// Members go in reverse order, so the broker connection ends before m_fx, and the singleton slot
// is given back before the m_policy it points to.
class RoleDataTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override {
    // Faults and ini values are set through static calls and so outlive the fixture object;
    // without this they would reach the next test.
    test::ClearFaults();
    KxQRMSvrIniParameters::restoreDefaults();
  }

  // Connects to the seeded model; role ids by name.
  void Connect() {
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    IWorkspacePtr ws = m_fx.NewWorkspace();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      // Ids are read back from the connected view because the tests seed roles by name only. Later
      // reads use operator[], so a name missing from the model gives a default id instead of an
      // error.
      m_ids[it.Current()->GetName()] = it.Current()->GetID().Object();
    }
  }

  kxtest::BrokerFixture m_fx;
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  std::map<std::string, KX_ROLE_ID> m_ids;
  KxPolicyAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
};

TEST_F(RoleDataTest, LookupOrderPrecedenceAndFallback) {
  m_fx.Root().SubRole("A").SubRole("B").SubRole("C").SubRole("E").SubRole("F");
  m_fx.Role("A").Precedence(5).User("WinNT://corp/direct").Group("WinNT://corp/g5");
  m_fx.Role("B").Precedence(2).Group("WinNT://corp/g2").Network("10.0.0.1", "10.0.0.1");
  m_fx.Role("C").Precedence(9).Group("WinNT://corp/g9").Domain("LDAP://srv dc=corp,dc=com");
  m_fx.Role("E").Precedence(7).Domain("LDAP://srv dc=com").Network("10.1.0.0", "10.1.0.255");
  m_fx.Role("F").Precedence(1).Network("10.1.0.5", "10.1.0.6");
  Connect();
  KxRoleData data;
  const KX_ROLE_ID sa = m_ids["Super Administrator"];
  // Jane is below both dc=corp,dc=com (C, precedence 9) and dc=com (E, precedence 7). Expecting C
  // shows that the closer domain decides, not the smaller precedence.
  const KxWString ldapUser = L"LDAP://srv ou=Sales,dc=corp,dc=com/cn=Jane";
  // Group membership comes from the policy agent's cache, filled here. The direct user also gets
  // g9, which leads to C, so the rows expecting A prove that the direct entry wins over a group.
  for (const char* user : {"WinNT://corp/direct", "WinNT://corp/u1", "WinNT://corp/u2"}) {
    m_policy.SetCachedUserGroups(makeWideString(user), {GroupKey("WinNT://corp/g9")});
  }
  // The group with the smallest precedence stands in the middle of the list, so neither taking the
  // first nor taking the last group would give the expected B.
  m_policy.SetCachedUserGroups(L"WinNT://corp/three", {GroupKey("WinNT://corp/g5"), GroupKey("WinNT://corp/g2"),
                                                       GroupKey("WinNT://corp/g9")});
  // Each row gives the ini switch, the pair to look up and the name of the expected role. Rows
  // that differ only in the switch show which kinds of client it reorders.
  struct Case {
    bool precedenceSwitch;
    std::string address;
    unsigned short port;
    KxWString user;
    std::string expect;
  } cases[] = {
      {false, "10.0.0.1", 0, L"WinNT://corp/direct", "A"},  // direct member beats address, group
      {true, "10.0.0.1", 0, L"WinNT://corp/direct", "A"},
      {false, "10.0.0.1", 0, L"WinNT://corp/u1", "B"},  // address before group
      {true, "10.0.0.1", 0, L"WinNT://corp/u1", "C"},   // group before address
      {false, "10.0.0.1", 0, ldapUser, "B"},            // address before domain
      {true, "10.0.0.1", 0, ldapUser, "C"},             // the most specific domain
      {false, "192.168.0.1", 0, L"WinNT://corp/three", "B"},  // smallest precedence of 5, 2, 9
      {false, "10.1.0.5", 0, L"", "E"},                  // smaller low address, not the narrowest
      {false, "10.1.0.255", 0, L"", "E"},                // high end inside
      {false, "10.0.0.1", 0, L"", "B"},                  // no user: addresses only
      {false, "10.0.0.1", 80, L"", "Super Administrator"},  // ports count
  };
  for (const Case& c : cases) {
    // The switch has to be set before the reload. Rows three and four ask for the same pair and
    // expect B, then C; a cached B from the earlier row would hide the change.
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(c.precedenceSwitch);
    data.reloadCache();  // the switch is read on a miss
    EXPECT_EQ(m_ids[c.expect], data.lookup(KxInetAddress(c.address, c.port), KxUser(c.user)))
        << c.address << ":" << c.port << " " << c.user << " switch " << c.precedenceSwitch;
  }

  // Zeroes the counters left by the table above, so the dump below counts only the next two
  // lookups: one miss that matched no role and one cache hit, together 2.
  data.reloadCache();
  const KxInetAddress nowhere("172.16.0.1");
  EXPECT_EQ(sa, data.lookup(nowhere, KxUser(L"WinNT://corp/nobody")));
  EXPECT_EQ(sa, data.lookup(nowhere, KxUser(L"WinNT://corp/nobody")));
  std::string dump = Dump(data);
  EXPECT_EQ("Total role lookups: 2", Line(dump, "Total role lookups: "));
  EXPECT_EQ("No role matched; assigned to SA role: 1", Line(dump, "No role matched"));
  EXPECT_EQ("Cache hits: 1", Line(dump, "Cache hits: "));

  EXPECT_EQ(KxWString(), data.GetRoleName(999999));
  EXPECT_EQ(L"A", data.GetRoleName(m_ids["A"]));
  {
    kxtest::LogCapture cap;
    // An unknown id gets the largest 32-bit value, which loses against any smaller precedence. The
    // details dump prints the same number, 4294967295, for a role without clients.
    EXPECT_EQ(0xFFFFFFFFu, data.getPrecedence(999999));
    EXPECT_TRUE(cap.Has(LV_WARN, "  no precedence for id: 999999"));
  }
  // Clearing a key that is not cached must change nothing, so the whole dump is compared rather
  // than a single counter.
  data.clearCacheByRoleKey(KxPolicyDefs::cacheKey_t(KxInetAddress("1.2.3.4"), L"x"));
  EXPECT_EQ(dump, Dump(data));
  // With the key removed, the third lookup has to work the role out again. The hit count stays at
  // 1, which also shows that clearing one key does not reset the counters.
  data.clearCacheByRoleKey(KxPolicyDefs::cacheKey_t(nowhere, L"WinNT://corp/nobody"));
  data.lookup(nowhere, KxUser(L"WinNT://corp/nobody"));
  EXPECT_EQ("Cache hits: 1", Line(Dump(data), "Cache hits: ")) << "the cleared key missed again";

  // Direct reads.
  EXPECT_EQ(m_ids["A"], data.GetUserRole(KxUser(L"winnt://CORP/Direct")));
  // This user reaches role C only through the cached group g9. GetUserRole looks at direct members
  // alone, so the fallback role comes back.
  EXPECT_EQ(sa, data.GetUserRole(KxUser(L"WinNT://corp/u1")));
  // The group was seeded as g2 and is asked for as G2, so case must not matter. The next check
  // does the same for the server name of a directory path.
  EXPECT_EQ(m_ids["B"], data.GetGroupRole(KxGroup(L"WinNT://corp/G2")));
  EXPECT_EQ(m_ids["E"], data.GetDomainRole(KxDirectoryPath(L"LDAP://other dc=com")));
}

TEST_F(RoleDataTest, LoadKeepsTheRightRoleForMembersOfSeveralRoles) {
  m_fx.Root().SubRole("P5").SubRole("P3").SubRole("Q3").SubRole("Other").SubRole("Lonely").SubRole("Last");
  // A user in roles of precedence 5 and 3, listed in either order.
  m_fx.Role("P5").Precedence(5).User("WinNT://corp/x").User("LDAP://srv1 dc=corp/cn=Y");
  // X and y repeat P5's users with other case and another server. The loader must see them as the
  // same users and let precedence 3 replace 5.
  m_fx.Role("P3").Precedence(3).User("WinNT://CORP/X").User("LDAP://SRV2 DC=CORP/CN=y").User("WinNT://corp/tie");
  m_fx.Role("Q3").Precedence(3).User("WinNT://corp/tie");
  // The same address and range under two managing roles: the last met wins.
  m_fx.Role("Last").Precedence(9).Network("10.9.0.1", "10.9.0.1").Network("10.8.0.0", "10.8.0.9");
  m_fx.Role("Other").Precedence(1).Network("10.9.0.1", "10.9.0.1").Network("10.8.0.0", "10.8.0.9")
      .Network("10.7.0.1", "10.7.0.1", "Lonely", false)  // not for policy
      .DirectoryObject(0, "WinNT://corp/orphan", kxtest::RoleBuilder::kNoRole);
  Connect();
  // The capture starts before the constructor runs because the role lines checked at the end are
  // written during that first load.
  kxtest::LogCapture cap;
  KxRoleData data;
  EXPECT_EQ(m_ids["P3"], data.GetUserRole(KxUser(L"WinNT://corp/x")));
  // No role was seeded with srv3; the match rests on the path behind the server name.
  EXPECT_EQ(m_ids["P3"], data.GetUserRole(KxUser(L"LDAP://srv3 dc=corp/cn=y")));
  EXPECT_EQ(m_ids["P3"], data.GetUserRole(KxUser(L"WinNT://corp/tie"))) << "the first met keeps a tie";
  EXPECT_EQ(m_ids["Last"], data.lookup(KxInetAddress("10.9.0.1"), KxUser(L""))) << "met last, whatever precedence";
  EXPECT_EQ(m_ids["Last"], data.lookup(KxInetAddress("10.8.0.5"), KxUser(L"")));
  // The only network holding this address was seeded as not for policy, so it stays out of the
  // tables and the lookup falls back.
  EXPECT_EQ(m_ids["Super Administrator"], data.lookup(KxInetAddress("10.7.0.1"), KxUser(L"")));
  EXPECT_EQ(m_ids["Super Administrator"], data.GetUserRole(KxUser(L"WinNT://corp/orphan")));

  const std::string details = Dump(data, KxPrintSelf::eDetails);
  EXPECT_NE(std::string::npos, details.find("  " + std::to_string(m_ids["Lonely"]) + " Lonely (4294967295)\n"))
      << "a role without clients has a name and no precedence";
  EXPECT_EQ("IPs 1", Line(details, "IPs "));
  EXPECT_EQ("IP ranges 1", Line(details, "IP ranges "));
  // Six user entries were seeded: x twice, y twice and tie twice. They fold into three keys, and
  // the orphan without a role adds none.
  EXPECT_EQ("Users 3", Line(details, "Users ")) << "case and server do not make another key";
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "KxRoleData::Load Role: \"Root\" id: " +
                                                std::to_string(m_ids["Root"]) + " Type: Kestrion"));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "Role: \"Super Administrator\" id: " +
                                                std::to_string(m_ids["Super Administrator"]) + " Type: SA"));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "Role: \"P5\" id: " + std::to_string(m_ids["P5"]) + " Type: DA"));
}

TEST_F(RoleDataTest, BadClientsAreSkippedWithWarningsAndEvents) {
  m_fx.Root().SubRole("D");
  // The bad entries stand before good ones of the same role, so a loader that stopped at the first
  // bad client would fail the last two checks.
  m_fx.Role("D").Precedence(4).Network("0.0.0.0", "10.0.0.9").Network("::1", "::").Network("10.3.0.1", "10.3.0.1")
      .DirectoryObject(7, "WinNT://corp/odd").User("WinNT://corp/fine");
  Connect();
  kxtest::EventLogCapture events;
  kxtest::LogCapture cap;
  KxRoleData data;
  EXPECT_TRUE(cap.Has(LV_WARN, "KxRoleData::Load: invalid range 0.0.0.0 - 10.0.0.9"));
  EXPECT_TRUE(cap.Has(LV_WARN, "KxRoleData::Load: invalid client type 7"));
  EXPECT_TRUE(events.HasEvent(0x215A0001, 0x015A8000));
  // The first event carries no argument text, while the second one names the refused client type,
  // 7.
  EXPECT_EQ("", events.ArgsOf(0x215A0001));
  EXPECT_TRUE(events.HasEvent(0x315A0002, 0x015A8000));
  EXPECT_EQ("7", events.ArgsOf(0x315A0002));
  EXPECT_EQ(m_ids["D"], data.lookup(KxInetAddress("10.3.0.1"), KxUser(L"")));
  EXPECT_EQ(m_ids["D"], data.GetUserRole(KxUser(L"WinNT://corp/fine")));
}

// A broker failure at any point of the read changes nothing and reaches the
// broker agent's counters.
TEST_F(RoleDataTest, FailedLoadKeepsTablesCacheAndCounters) {
  m_fx.Root().SubRole("D");
  m_fx.Role("D").Precedence(4).Network("10.3.0.1", "10.3.0.1").User("WinNT://corp/u").Group("WinNT://corp/g");
  Connect();
  KxRoleData data;
  // Two equal lookups leave a total of 2 and one cache hit. With counters above zero and a filled
  // cache, a failed reload that cleared either would show in the dump.
  data.lookup(KxInetAddress("10.3.0.1"), KxUser(L""));
  data.lookup(KxInetAddress("10.3.0.1"), KxUser(L""));
  const std::string before = Dump(data, KxPrintSelf::eDetails);
  // Reads the broker agent's exception total through the inspection interface. When the value is
  // absent it gives -1 both times, so the later check for count + 1 fails instead of passing by
  // chance.
  auto exceptions = [] {
    for (const auto& kv : kxtest::Inspect("FilteringService.BrokerAgent")) {
      if (kv.first == "TotalExceptionCount") return std::stoi(kv.second);
    }
    return -1;
  };
  for (int n = 0; n < 3; ++n) {  // the first, second and third client
    // The empty faults are armed first to use up the first n reads. With n = 2, two reads go
    // through and the third meets the exception, after part of the role has already been read.
    for (int i = 0; i < n; ++i) test::ArmFault("ReadMember", [] {});
    m_fx.ThrowOnNext("ReadMember", std::runtime_error("broker hiccup"));
    // Taken anew in each round, since every failed reload raises the total by one.
    const int count = exceptions();
    kxtest::LogCapture cap;
    data.reloadCache();
    // Removes whatever is still armed, so that nothing left over shifts the failing read of the
    // next round.
    test::ClearFaults();
    EXPECT_TRUE(cap.Has(LV_ERROR, "KxRoleData::Load: policy broker error ")) << n;
    EXPECT_EQ(count + 1, exceptions()) << n;
    // The detailed dump covers tables, cached pairs and counters, so equality means the failed
    // load replaced none of them.
    EXPECT_EQ(before, Dump(data, KxPrintSelf::eDetails)) << n;
  }
}

// Range texts are read as numbers only: a load never waits on DNS. A host
// name, or text the parser refuses, is an invalid range, skipped.
TEST_F(RoleDataTest, RangeTextsAreNeverResolved) {
  kxnettest::ScopedResolver resolver;
  resolver.Add("office.example.test", {"10.5.0.1"});
  m_fx.Root().SubRole("D");
  m_fx.Role("D").Precedence(4).Network("office.example.test", "office.example.test")
      .Network("[::1]x:80", "[::1]x:80").Network("10.3.0.1", "10.3.0.1");
  Connect();
  kxtest::LogCapture cap;
  KxRoleData data;
  EXPECT_EQ(0u, resolver.Lookups("office.example.test"));
  EXPECT_TRUE(cap.Has(LV_WARN, "KxRoleData::Load: invalid range 0.0.0.0 - 0.0.0.0"));
  EXPECT_NE(m_ids["D"], data.lookup(KxInetAddress("10.5.0.1"), KxUser(L"")));
  EXPECT_EQ(m_ids["D"], data.lookup(KxInetAddress("10.3.0.1"), KxUser(L"")));
}

TEST_F(RoleDataTest, ReloadEmptiesCacheAndCountersButKeepsRoleCounts) {
  m_fx.Root().SubRole("D");
  m_fx.Role("D").Precedence(4).Network("10.3.0.1", "10.3.0.1");
  Connect();
  KxRoleData data;
  // One lookup matches D and the next matches no role, so two different roles have been hit before
  // the reload.
  data.lookup(KxInetAddress("10.3.0.1"), KxUser(L""));
  data.lookup(KxInetAddress("10.4.0.1"), KxUser(L""));
  m_fx.Commit([](IView& view) {
    for (auto it = view.GetAllObjects<INetwork>()->GetIterator(); !it.AtEnd(); it.Next()) {
      it.Current()->SetRange(IPRange("10.5.0.1", "10.5.0.1"));
    }
  });
  m_broker->Flush();
  // The dump is taken before the last lookup, which would otherwise raise the total to 1.
  const std::string dump = Dump(data, KxPrintSelf::eDetails);
  EXPECT_EQ("Total role lookups: 0", Line(dump, "Total role lookups: "));
  EXPECT_EQ("No role matched; assigned to SA role: 0", Line(dump, "No role matched"));
  EXPECT_EQ("Cache hits: 0", Line(dump, "Cache hits: "));
  // Counts per role outlive the reload: D and the fallback role are still listed although the
  // totals are back at 0.
  EXPECT_EQ("Roles hit 2", Line(dump, "Roles hit "));
  EXPECT_EQ(m_ids["D"], data.lookup(KxInetAddress("10.5.0.1"), KxUser(L""))) << "the change reached Load";
}

// Lookups on many threads at once: every one is counted, per role too.
TEST_F(RoleDataTest, LookupsOnManyThreadsAreCountedExactly) {
  m_fx.Root().SubRole("D");
  m_fx.Role("D").Precedence(4).Network("10.3.0.1", "10.3.0.1");
  Connect();
  KxRoleData data;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t, while data is
    // shared by reference since the test is about one object used by many threads.
    threads.emplace_back([&data, t] {
      // Half the lookups of a thread for role D (the same pair: a cache hit
      // after the first), half for its own address, matched by no role.
      const KxInetAddress own("10.9.0." + std::to_string(t + 1));
      // Odd steps use the thread's own address and even steps role D's, 250 of each per thread.
      // Over 8 threads that makes 2000 lookups for each of the two roles.
      for (int i = 0; i < kEach; ++i) data.lookup(i % 2 ? own : KxInetAddress("10.3.0.1"), KxUser(L""));
    });
  }
  // All threads must be done before the dump, or the exact totals below would not hold.
  for (std::thread& t : threads) t.join();
  const std::string dump = Dump(data, KxPrintSelf::eDetails);
  EXPECT_EQ("Total role lookups: " + std::to_string(kThreads * kEach), Line(dump, "Total role lookups: "));
  // Each thread's own address matched no role once, then hit the cache;
  // role D's pair missed the cache at most once per thread.
  EXPECT_EQ("No role matched; assigned to SA role: " + std::to_string(kThreads),
            Line(dump, "No role matched; assigned to SA role: "));
  const std::string hits = Line(dump, "Cache hits: ");
  // The number is the text after the last space of the line.
  const int hitCount = std::stoi(hits.substr(hits.rfind(' ') + 1));
  // Of 4000 lookups at most 16 miss: each of the 8 threads once for its own address and at most
  // once for the shared pair. That leaves at least 3984 hits.
  EXPECT_GE(hitCount, kThreads * kEach - 2 * kThreads) << dump;
  // At least 9 lookups miss, the 8 own addresses and one for the shared pair, so there are at most
  // 3991 hits.
  EXPECT_LE(hitCount, kThreads * kEach - kThreads - 1) << dump;
  // The count per role includes cache hits, so the fallback role shows 2000 here while the "No
  // role matched" line counts only the 8 misses.
  EXPECT_EQ("  " + std::to_string(m_ids["Super Administrator"]) + " = " + std::to_string(kThreads * kEach / 2),
            Line(dump, "  " + std::to_string(m_ids["Super Administrator"]) + " = "))
      << dump;
  EXPECT_EQ("  " + std::to_string(m_ids["D"]) + " = " + std::to_string(kThreads * kEach / 2),
            Line(dump, "  " + std::to_string(m_ids["D"]) + " = "))
      << dump;
}

TEST_F(RoleDataTest, DiagnosticsListCountsAndDetails) {
  m_fx.Root().SubRole("D");
  m_fx.Role("D").Precedence(4).Network("10.3.0.1", "10.3.0.1").Network("10.4.0.0", "10.4.0.9")
      .User("WinNT://corp/u").Group("WinNT://corp/G").Domain("WinNT://corp");
  Connect();
  KxRoleData data;
  data.lookup(KxInetAddress("10.3.0.1"), KxUser(L"WinNT://corp/u"));
  // The heads stand in the order the dump prints them, as each is compared with the line of the
  // same index.
  const char* heads[] = {"Total role lookups: ", "No role matched; assigned to SA role: ", "Roles hit ",
                         "Cache hits: ", "Roles (precedence) ", "Users ", "IPs ", "IP ranges ", "Groups ",
                         "Domains "};
  for (KxPrintSelf::PrintSelfLevel level : {KxPrintSelf::eGeneral, KxPrintSelf::eErrors}) {
    std::istringstream in(Dump(data, level));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // An ASSERT, because the loop below indexes ten lines and must not run when there are fewer.
    ASSERT_EQ(10u, lines.size());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(0u, lines[i].find(heads[i])) << lines[i];
  }
  // Details: hash-map listings compared as sorted lines.
  std::string details = Dump(data, KxPrintSelf::eDetails);
  // The lookup above left one cached pair, and the details list it with address, user and role id.
  EXPECT_NE(std::string::npos, details.find("IP:  10.3.0.1, User: \"WinNT://corp/u\" = " +
                                            std::to_string(m_ids["D"]) + "\n"));
  EXPECT_NE(std::string::npos, details.find("  10.4.0.0 10.4.0.9 role " + std::to_string(m_ids["D"]) + "\n"));
  // The group was seeded with a capital G; the listing shows the lower-cased key.
  EXPECT_NE(std::string::npos, details.find("  winnt://corp/g role "));

  // Printing through the self-print interface must give a header without the role data, even at
  // the eAll level.
  const std::string header = kxtest::PrintSelfOf(data, KxPrintSelf::eAll);
  EXPECT_EQ(std::string::npos, header.find("Total role lookups"));
  EXPECT_EQ("\r\n\r\n", header.substr(header.size() - 4)) << "header, its empty line and the final line end only";

  kstr::diag::KxInspector::Values values = kxtest::Inspect("FilteringService.Roles.RoleData");
  // The checks below read the first element, so a wrong count ends the test here.
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("KxRoleData", values[0].first);
  EXPECT_EQ(0u, values[0].second.find("Total role lookups: "));
}

}  // namespace
