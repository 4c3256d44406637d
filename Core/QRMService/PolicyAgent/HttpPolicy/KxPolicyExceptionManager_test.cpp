/*
 * Drives the two exception managers, the one for exceptions with URLs and the one for
 * referrer-only exceptions, against a test broker world. A test describes roles, records and
 * assignments through the role builder, calls Connect, then constructs a manager and calls init,
 * which does the first load. Later broker edits take effect through Sync, after which the same
 * manager is asked again. Answers are read in three ways: the lookup result gathered by ExcMgrAsk,
 * the inspection report, and captured log lines. The last test runs lookups on several threads
 * while loads swap the indexes.
 */
#include "KxPolicyExceptionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxGroup.h"
#include "KxPolicyExceptionTestSupport.h"
#include "KxReferNoUrlPolicyExceptionManager.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ScopedResolver.h"
#include "ManualTimer.h"
#include "PolicyClientTestHooks.h"
#include "ScopedTimeZone.h"

namespace {

using kstr::PolicyBroker::MakeKxWString;

using kstr::PolicyBroker::IView;

const char* const kExcMgrUser = "WinNT://dom/u1";
const char* const kExcMgrG1 = "WinNT://dom/g1";
const char* const kExcMgrG2 = "WinNT://dom/g2";
// The leading newline is part of the key as the report publishes it; ExcMgrReport compares whole
// keys, so dropping it would yield "(absent)".
const char* const kExcMgrHits = "\nPolicy Exception Hit Counts (Exception ID = Hit Count)";

// Gives a group path in the lower-cased form that KxGroup produces. The tests use it both for the
// memberships they register and for the text they expect in the match trace, so the two agree.
std::string ExcMgrLower(const char* group) { return makeString(KxGroup(MakeKxWString(group)).getLowerPath()); }

// Exposes the loads to tests.
class ExcMgrProbe : public KxPolicyExceptionManager {
 public:
  using KxPolicyExceptionManager::Load;
  // Takes the timer's path into Load on the calling thread, with the manager's own callback, so a
  // test needs no elapsed time. Unlike the plain Load, this overload gives up when a load is
  // already running.
  void FireExpiry() { Load(m_pTimerCallback.get()); }
};

// One lookup's result, flattened for comparison. The disposition fields are filled even when
// `decided` is false, so a test can also check that a declined lookup left them alone.
struct ExcMgrAnswer {
  bool decided = false;
  bool blocked = false;
  std::uint32_t code = 0;
  bool securityOverride = false;
  std::string detail;
};

// The default address is the one several tests assign their exceptions to, so a short call there
// means a request from an assigned client. An empty user has no path, hence no groups are fetched,
// and only address, role or global exceptions can answer.
ExcMgrAnswer ExcMgrAsk(const KxPolicyExceptionManager& m, const std::string& url, const std::string& addr = "10.9.9.9",
                       const std::string& user = "", const std::string& referrer = "", KX_ROLE_ID role = 0,
                       bool securityCats = false, const std::string& embedded = "") {
  KxDisposition disp;
  ExcMgrAnswer a;
  // The override flag goes in as false and is written straight into the answer, because Lookup
  // reports it by reference, apart from its return value.
  a.decided = m.Lookup(KxUser(MakeKxWString(user)), KxInetAddress(addr, 0, false), role, KxUrl(url), KxUrl(embedded),
                       KxUrl(referrer), securityCats, a.securityOverride, disp);
  a.blocked = disp.GetBlockRequest();
  a.code = disp.GetLoggingDisposition();
  a.detail = disp.GetPolicyDetail();
  return a;
}

// Returns the value of the first entry with this key. The "(absent)" text keeps a missing key
// distinguishable from one whose value is empty.
std::string ExcMgrReport(const char* name, const std::string& key) {
  for (const auto& [k, v] : kxtest::Inspect(name)) {
    if (k == key) return v;
  }
  return "(absent)";
}

bool ExcMgrHasRecord(const char* name, const std::string& exception) {
  for (const auto& item : kxtest::Inspect(name)) {
    // The match is a prefix match, as the id after "(id=" varies. Including " (id=" ends the name,
    // so asking for "A" does not accept a record called "AB".
    if (item.first.rfind("Policy Exception: " + exception + " (id=", 0) == 0) return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so broker contents don't carry over. Managers are
// locals of the test bodies and are therefore destroyed before m_world, the broker they loaded
// from.
class PolicyExceptionManagerFixture : public ::testing::Test {
 protected:
  kxtest::RoleBuilder Root() { return m_world.Fx().Root(); }
  KX_ROLE_ID RootId() { return m_world.Broker().GetKestrionRole()->GetID().Object(); }
  kxtest::ExceptionWorld m_world;
};

TEST_F(PolicyExceptionManagerFixture, LevelsAnswerInOrder) {
  Root()
      .PolicyException({.name = "ipX", .urls = {"http://a.b/"}})
      .PolicyException({.name = "grpX", .block = true, .urls = {"http://a.b/"}})
      .PolicyException({.name = "lockG", .block = true, .urls = {"http://c.d/"}})
      .PolicyException({.name = "usrC", .urls = {"http://c.d/", "http://e.f/"}})
      .PolicyException({.name = "unlG", .block = true, .urls = {"http://e.f/"}})
      .PolicyException({.name = "roleOnly", .block = true, .urls = {"http://g.h/"}})
      .ExceptionRule("lockG", 1)
      .ExceptionRule("unlG", 3)
      .ExceptionRule("roleOnly", 2)
      .Network("10.0.0.1", "10.0.0.1")
      .AssignException("ipX")
      .Group(kExcMgrG1)
      .AssignException("grpX")
      .User(kExcMgrUser)
      .AssignException("usrC");
  m_world.Connect();
  m_world.Groups(kExcMgrUser, {ExcMgrLower(kExcMgrG1)});
  struct Case {
    bool groupFirst;
    const char* url;
    KX_ROLE_ID role;
    bool decided;
    std::uint32_t code;
    const char* detail;
  } cases[] = {
      {false, "http://a.b/", 0, true, 1060, "ipX"},       {true, "http://a.b/", 0, true, 1061, "grpX"},
      {false, "http://c.d/", 0, true, 1061, "lockG"},     {false, "http://e.f/", 0, true, 1060, "usrC"},
      {false, "http://g.h/", RootId(), true, 1061, "roleOnly"}, {false, "http://g.h/", 999, false, 0, ""},
  };
  for (const Case& c : cases) {
    // The precedence must be set before init, which fixes the lookup order; that is why every case
    // builds its own manager.
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(c.groupFirst);
    KxPolicyExceptionManager m;
    m.init();
    // A row with role 0 is sent as 12345, so the global, user, group and address rows are shown to
    // answer without the root role's id.
    ExcMgrAnswer a = ExcMgrAsk(m, c.url, "10.0.0.1", kExcMgrUser, "", c.role == 0 ? 12345 : c.role);
    EXPECT_EQ(c.decided, a.decided) << c.url << " " << c.groupFirst;
    if (!c.decided) continue;
    EXPECT_EQ(c.code, a.code) << c.url;
    EXPECT_EQ(c.code == 1061, a.blocked) << c.url;
    EXPECT_EQ(c.detail, a.detail) << c.url;
  }
}

TEST_F(PolicyExceptionManagerFixture, DispositionBySecurityReferrerAndEmbeddedUrl) {
  Root()
      .PolicyException({.name = "blk", .block = true, .urls = {"http://s.t/"}, .securityOverride = true})
      .PolicyException({.name = "sec", .urls = {"http://s2.t/"}, .securityOverride = true})
      .PolicyException({.name = "ref", .urls = {"http://r.t/"}, .referrer = true, .referrerUrls = {"http://from.t/"}})
      .PolicyException({.name = "emb", .block = true, .urls = {"http://emb.t/"}})
      .Network("10.9.9.9", "10.9.9.9")
      .AssignException("blk")
      .AssignException("sec")
      .AssignException("ref")
      .AssignException("emb");
  m_world.Connect();
  KxPolicyExceptionManager m;
  // Already readable before init, because the constructor registers the manager for inspection.
  EXPECT_EQ("<none>\n", ExcMgrReport("FilteringService.Policies.PolicyExceptions", kExcMgrHits));
  m.init();

  // Security override matters only for a permitting exception: "blk" carries it too, yet still
  // decides and blocks.
  ExcMgrAnswer a = ExcMgrAsk(m, "http://s.t/", "10.9.9.9", "", "", 0, true);
  EXPECT_TRUE(a.decided && a.blocked && a.code == 1061);
  // The permitting counterpart declines: it raises the flag and returns false, and the disposition
  // must still equal a fresh one. Without a security category, the next call lets the same record
  // decide with 1060.
  a = ExcMgrAsk(m, "http://s2.t/", "10.9.9.9", "", "", 0, true);
  EXPECT_FALSE(a.decided);
  EXPECT_TRUE(a.securityOverride);
  EXPECT_EQ(KxDisposition().GetLoggingDisposition(), a.code);
  EXPECT_EQ("", a.detail);
  a = ExcMgrAsk(m, "http://s2.t/");
  EXPECT_TRUE(a.decided && !a.blocked && a.code == 1060 && a.detail == "sec");
  // An exception with URLs and referrers needs both to match. The request URL is the same in the
  // next call, and the other referrer alone makes it miss.
  a = ExcMgrAsk(m, "http://r.t/x", "10.9.9.9", "", "http://from.t/page");
  EXPECT_TRUE(a.decided && !a.blocked && a.code == 1065);
  EXPECT_FALSE(ExcMgrAsk(m, "http://r.t/x", "10.9.9.9", "", "http://elsewhere.t/").decided);
  // The embedded URL only when the request URL misses.
  a = ExcMgrAsk(m, "http://s2.t/", "10.9.9.9", "", "", 0, false, "http://emb.t/");
  EXPECT_EQ(1060u, a.code);
  a = ExcMgrAsk(m, "http://miss.t/", "10.9.9.9", "", "", 0, false, "http://emb.t/");
  EXPECT_EQ(1061u, a.code);
  // The declined security-override match counted too: 2 on "sec".
  EXPECT_NE(std::string::npos, ExcMgrReport("FilteringService.Policies.PolicyExceptions", kExcMgrHits).find("total = 6"));
}

// A user in two groups with exceptions for the same URL gets one merged answer. By default the
// permitting g1allow wins over g2block (1060); with more restrictive blocking the same pair gives
// 1061. The user "solo" is only in the second group, so no merge happens and the trace names a
// single group.
TEST_F(PolicyExceptionManagerFixture, CombinedGroupsFollowTheRestrictiveSetting) {
  Root()
      .PolicyException({.name = "g1allow", .urls = {"http://k.l/"}})
      .PolicyException({.name = "g2block", .block = true, .urls = {"http://k.l/"}})
      .Group(kExcMgrG1)
      .AssignException("g1allow")
      .Group(kExcMgrG2)
      .AssignException("g2block");
  m_world.Connect();
  m_world.Groups(kExcMgrUser, {ExcMgrLower(kExcMgrG1), ExcMgrLower(kExcMgrG2)});
  m_world.Groups("WinNT://dom/solo", {ExcMgrLower(kExcMgrG2)});
  KxPolicyExceptionManager m;
  m.init();
  kxtest::LogCapture log("FilteringService.Policies.Lookup");
  EXPECT_EQ(1060u, ExcMgrAsk(m, "http://k.l/", "10.9.9.9", kExcMgrUser).code);
  EXPECT_TRUE(log.Contains(" assigned to combination of groups " + ExcMgrLower(kExcMgrG1) + "," +
                           ExcMgrLower(kExcMgrG2)));
  EXPECT_EQ(1061u, ExcMgrAsk(m, "http://k.l/", "10.9.9.9", "WinNT://dom/solo").code);
  EXPECT_TRUE(log.Contains(" assigned to group " + ExcMgrLower(kExcMgrG2)));

  Root().Setting("QRMServer/Global/Policy/UseMoreRestrictiveBlocking", kstr::Any::FromBool(true));
  m_world.Sync();
  // Same user and groups as the first lookup, so a combination merged under the old setting and
  // kept across the reload would still answer 1060.
  EXPECT_EQ(1061u, ExcMgrAsk(m, "http://k.l/", "10.9.9.9", kExcMgrUser).code);
}

// The split depends on the record's shape: only C and E, which have referrers but no URLs, go to
// the referrer manager. B has both and stays with the URL manager, as does D, which has neither.
TEST_F(PolicyExceptionManagerFixture, EachExceptionGoesToExactlyOneManager) {
  Root()
      .PolicyException({.name = "A", .urls = {"http://a.q/"}})
      .PolicyException({.name = "B", .urls = {"http://b.q/"}, .referrer = true, .referrerUrls = {"http://p.q/"}})
      .PolicyException({.name = "C", .referrer = true, .referrerUrls = {"http://p.q/"}})
      .PolicyException({.name = "D"})
      .PolicyException({.name = "E", .block = true, .referrer = true, .referrerRegexs = {"blocked\\.q"}})
      .ExceptionRule("C")
      .User(kExcMgrUser)
      .AssignException("A")
      .AssignException("C")
      .AssignException("E");
  m_world.Connect();
  KxReferNoUrlPolicyExceptionManager refer;
  bool sec = false;
  KxDisposition disp;
  // Before init the manager holds no exceptions, so a referrer that C will match later is not
  // decided yet.
  EXPECT_FALSE(refer.Lookup(KxUser(MakeKxWString(kExcMgrUser)), KxInetAddress(), 0, KxUrl("http://p.q/"), false, sec,
                            disp));
  kxtest::LogCapture log("FilteringService.Policies.Load");
  KxPolicyExceptionManager m;
  m.init();
  refer.init();
  // An exception the other manager keeps is not missing: no "not found".
  EXPECT_FALSE(log.Contains("not found"));
  // B and D are assigned to nobody and still appear, since the report lists loaded records rather
  // than placed ones.
  for (const char* name : {"A", "B", "D"}) {
    EXPECT_TRUE(ExcMgrHasRecord("FilteringService.Policies.PolicyExceptions", name)) << name;
    EXPECT_FALSE(ExcMgrHasRecord("FilteringService.Policies.ReferNoUrlPolicyExceptions", name)) << name;
  }
  for (const char* name : {"C", "E"}) {
    EXPECT_FALSE(ExcMgrHasRecord("FilteringService.Policies.PolicyExceptions", name)) << name;
    EXPECT_TRUE(ExcMgrHasRecord("FilteringService.Policies.ReferNoUrlPolicyExceptions", name)) << name;
  }
  // Every match permits, also for a blocking exception.
  for (const char* referrer : {"http://x.p.q/a", "http://blocked.q/"}) {
    KxDisposition d;
    EXPECT_TRUE(refer.Lookup(KxUser(MakeKxWString(kExcMgrUser)), KxInetAddress(), 0, KxUrl(referrer), false, sec, d))
        << referrer;
    EXPECT_FALSE(d.GetBlockRequest());
    EXPECT_EQ(1065u, d.GetLoggingDisposition());
  }
}

// t0 is 18:00:00 UTC, so "soon" yields 18:01:40 and "later" 18:03:20. The disabled "off" at 50 s
// must not pull the next expiry forward, nor may "rsoon", which belongs to the other manager.
TEST_F(PolicyExceptionManagerFixture, ExpiryReloadsOncePerManager) {
  const std::time_t t0 = 1780336800;
  kxtest::FakeClock clock(t0);
  kxtest::ScopedTimeZone utc("UTC0");
  Root()
      .PolicyException({.name = "soon", .urls = {"http://soon.t/"}, .expiry = kstr::SysTime(t0 + 100, 500000000)})
      .PolicyException({.name = "later", .urls = {"http://later.t/"}, .expiry = kstr::SysTime(t0 + 200, 0)})
      .PolicyException({.name = "off", .urls = {"http://off.t/"}, .enabled = false,
                        .expiry = kstr::SysTime(t0 + 50, 0)})
      .PolicyException({.name = "past", .urls = {"http://past.t/"}, .expiry = kstr::SysTime(t0 - 10, 0)})
      .PolicyException({.name = "rsoon", .expiry = kstr::SysTime(t0 + 150, 0), .referrer = true,
                        .referrerUrls = {"http://rs.t/"}})
      .Network("10.9.9.9", "10.9.9.9")
      .AssignException("soon")
      .AssignException("later")
      .AssignException("off")
      .AssignException("past")
      .AssignException("rsoon");
  m_world.Connect();
  ExcMgrProbe m;
  KxReferNoUrlPolicyExceptionManager refer;
  // The manual timers are attached before init, because init arms the first expiry request.
  kxtest::ManualTimer timer(m.TimerForTests());
  kxtest::ManualTimer referTimer(refer.TimerForTests());
  m.init();
  refer.init();
  EXPECT_EQ(1u, m.TimerForTests().Count());
  EXPECT_EQ(1u, refer.TimerForTests().Count());
  EXPECT_EQ("2026-06-01 18:01:40", ExcMgrReport("FilteringService.Policies.PolicyExceptions", "m_nextExpiration"));
  EXPECT_TRUE(ExcMgrAsk(m, "http://soon.t/").decided);
  EXPECT_FALSE(ExcMgrAsk(m, "http://off.t/").decided);
  EXPECT_FALSE(ExcMgrAsk(m, "http://past.t/").decided);

  // Broker changes before the expiry replace the pending request.
  for (int i = 0; i < 3; ++i) {
    // Every pass causes a reload that arms the timer again; if the old request were not withdrawn,
    // four would be pending after the loop instead of one.
    Root().Network("10.8.8." + std::to_string(i + 1), "10.8.8." + std::to_string(i + 1));
    m_world.Sync();
  }
  EXPECT_EQ(1u, m.TimerForTests().Count());
  EXPECT_EQ(1u, refer.TimerForTests().Count());

  // The record keeps whole seconds: 100.5 s expires at 100 s.
  EXPECT_EQ(0, timer.AdvanceAndFire(KxTimePeriod::FromMilliseconds(99000)));
  // The wall clock and the timer are moved separately. The clock has to reach the expiry first,
  // since the reload fired by the timer judges by it whether "soon" is over; 99 s plus 1 s then
  // reaches the deadline.
  clock.Set(t0 + 100);
  EXPECT_EQ(1, timer.AdvanceAndFire(KxTimePeriod::FromMilliseconds(1000)));
  EXPECT_FALSE(ExcMgrAsk(m, "http://soon.t/").decided);
  EXPECT_TRUE(ExcMgrAsk(m, "http://later.t/").decided);
  // The reload arms the timer afresh for "later", the next exception to expire.
  EXPECT_EQ(1u, m.TimerForTests().Count());
  EXPECT_EQ("2026-06-01 18:03:20", ExcMgrReport("FilteringService.Policies.PolicyExceptions", "m_nextExpiration"));
}

// A load replaces the live indexes only after it has succeeded, so a fault halfway leaves the
// earlier answers and hit counts in place. "added" stays unknown until a later load succeeds.
TEST_F(PolicyExceptionManagerFixture, FailedLoadKeepsTheAnswersInForce) {
  Root()
      .SubRole("Other")
      .PolicyException({.name = "kept", .block = true, .urls = {"http://kept.t/"}})
      .ExceptionRule("kept", 1);
  m_world.Fx().Role("Other").PolicyException({.name = "new", .urls = {"http://new.t/"}}).ExceptionRule("new", 1);
  m_world.Connect();
  ExcMgrProbe m;
  m.init();
  ASSERT_EQ(1061u, ExcMgrAsk(m, "http://kept.t/").code);
  ASSERT_TRUE(ExcMgrAsk(m, "http://new.t/").decided);
  kxtest::LogCapture log("FilteringService.Policies.Load");

  // A fault in the middle of the role pass.
  Root().PolicyException({.name = "added", .urls = {"http://added.t/"}}).ExceptionRule("added", 1);
  kstr::PolicyBroker::test::ArmFault("ReadExceptionRules", [] {});
  m_world.Fx().ThrowOnNext<kstr::PolicyBroker::InvalidOperation>("ReadExceptionRules");
  m_world.Sync();
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Broker exception occurred while loading Policy Exceptions"));
  EXPECT_FALSE(ExcMgrAsk(m, "http://added.t/").decided);
  EXPECT_EQ(1061u, ExcMgrAsk(m, "http://kept.t/").code);

  // Hit counts survived.
  EXPECT_NE(std::string::npos, ExcMgrReport("FilteringService.Policies.PolicyExceptions", kExcMgrHits).find("total = 3"));
  kstr::PolicyBroker::test::ClearFaults();

  // A network text that is not numeric is never resolved: that network is
  // skipped with a warning and the rest loads.
  log.Clear();
  kxnettest::ScopedResolver resolver;
  // The name is resolvable here on purpose: zero lookups then proves that none was attempted, not
  // that one failed.
  resolver.Add("office.example.test", {"10.5.0.1"});
  Root().Network("office.example.test", "office.example.test");
  m_world.Sync();
  EXPECT_EQ(0u, resolver.Lookups("office.example.test"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN,
                      "Network office.example.test - office.example.test is not numeric: its exceptions skipped"));
  EXPECT_FALSE(log.Has(kstr::diag::LV_ERROR, "Broker exception occurred while loading Policy Exceptions"));
  // Added to the broker before the failed load, and picked up now because each load rebuilds from
  // the whole broker view.
  EXPECT_TRUE(ExcMgrAsk(m, "http://added.t/").decided);
  EXPECT_EQ(1061u, ExcMgrAsk(m, "http://kept.t/").code);
}

// Both exceptions exist in every loaded state, so a different code would mean that a lookup saw a
// half-swapped one. One URL goes through the merged groups (1060), the other through the address
// range (1061).
TEST_F(PolicyExceptionManagerFixture, LookupsSeeWholeStatesWhileLoadsSwap) {
  Root()
      .PolicyException({.name = "g1allow", .urls = {"http://k.l/"}})
      .PolicyException({.name = "g2block", .block = true, .urls = {"http://k.l/"}})
      .PolicyException({.name = "ip", .block = true, .urls = {"http://i.p/"}})
      .Group(kExcMgrG1)
      .AssignException("g1allow")
      .Group(kExcMgrG2)
      .AssignException("g2block")
      .Network("10.1.0.0", "10.1.255.255")
      .AssignException("ip");
  m_world.Connect();
  m_world.Groups(kExcMgrUser, {ExcMgrLower(kExcMgrG1), ExcMgrLower(kExcMgrG2)});
  ExcMgrProbe m;
  m.init();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (ExcMgrAsk(m, "http://k.l/", "10.1.2.3", kExcMgrUser).code != 1060) ++wrong;
        if (ExcMgrAsk(m, "http://i.p/", "10.1.2.3", kExcMgrUser).code != 1061) ++wrong;
      }
    });
  }
  // Alternates the direct and the timer path, up to 40 loads. Nothing here may leave the test
  // early: destroying a std::thread that is still joinable terminates the process.
  for (int i = 0; i < 20; ++i) {
    m.Load();
    m.FireExpiry();
  }
  stop = true;
  // Joining comes before the count is read and before `m`, `stop` and `wrong`, which the threads
  // use by reference, go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
