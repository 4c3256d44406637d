/*
 * Checks who may override a block by password or by account, and how those lists are reloaded from
 * the broker. A test seeds roles and client rules in a fixture, connects, and builds the
 * overriders, which load their entries. Changes made later are committed and then synced before
 * the overriders are asked again. Failures are forced by making chosen reads of the model throw,
 * which shows that a failed load keeps the entries already in use. The last two tests cover the
 * reload order shared with the policy exceptions and the handling of networks given by name.
 */
#include <gtest/gtest.h>

#include "IClient.h"
#include "ISettings.h"
#include "IWebFiltering.h"
#include "KxGroup.h"
#include "KxPasswordOverriders.h"
#include "KxPolicyExceptionManager.h"
#include "KxPolicyExceptionTestSupport.h"
#include "KxUserAccountOverriders.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ScopedResolver.h"

namespace {

using kstr::PolicyBroker::MakeKxWString;

using namespace kstr::PolicyBroker;

const char* const kOvrUser = "WinNT://dom/alice";
const char* const kOvrOther = "WinNT://dom/bob";
const char* const kOvrGroup = "WinNT://dom/staff";

// An empty path stands for a request without a known user, so that only the network entries can
// match.
KxUser OvrUser(const std::string& path) { return KxUser(MakeKxWString(path)); }
KxInetAddress OvrAddr(const std::string& text, unsigned short port = 0) { return KxInetAddress(text, port, false); }
// Group memberships are scripted with the lowered path, the form taken from KxGroup itself so that
// the tests do not repeat its rule.
std::string OvrLower(const char* group) { return makeString(KxGroup(MakeKxWString(group)).getLowerPath()); }

// Changes the rule of the directory object at `path` in a committed change.
void OvrSetPassword(kxtest::BrokerFixture& fx, const std::string& path, const std::string& password) {
  // Looks through the directory objects for an exact match of the path. A path that matches
  // nothing commits no password change and reports nothing, so spell it as it was seeded. The
  // caller has to sync afterwards.
  fx.Commit([&](IView& view) {
    for (auto it = view.GetAllObjects<MXE::IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetPath() == path) MXE::SetClientRuleOverridePassword(*it.Current(), kstr::MakePassword(password));
    }
  });
}

TEST(PasswordOverridersTest, AcceptsExactlyThePasswordsThatApply) {
  kxtest::ExceptionWorld world;
  world.Fx().Root().SubRole("R1").SubRole("R2");
  world.Fx()
      .Role("R1")
      .Network("10.0.0.7", "10.0.0.7")
      .OverridePassword("pwd1")
      .User(kOvrUser)
      .OverridePassword("pwd2")
      .User(kOvrOther)
      .OverridePassword("first")
      .Group(kOvrGroup)
      .OverridePassword("grp")
      .Network("10.0.0.1", "10.0.0.100")
      .OverridePassword("r1")
      .Network("10.0.0.2", "10.0.0.3")
      .OverridePassword("r2")
      .Network("10.0.0.4", "10.0.0.5")
      .OverridePassword("r3")
      .Network("10.0.1.9", "10.0.1.1")
      .OverridePassword("rev")
      .User("WinNT://dom/nopass")
      .OverridePassword("")
      .Domain("WinNT://dom")
      .OverridePassword("dom");
  // The same user appears in two roles with different passwords. The cases accept "first" and
  // refuse "second", so the entry in R1 decides and the two are not merged.
  world.Fx().Role("R2").User(kOvrOther).OverridePassword("second");
  // A configured 0 must come back as 0 and not be replaced by the default of 60 that applies
  // without the setting.
  world.Fx().Root().Setting("QRMServer/Global/PasswordOverriders/Timeout", kstr::Any::FromUnit(0));
  world.Connect();
  // This user has no entry of her own, so "grp" can be accepted only through the group.
  world.Groups("WinNT://dom/carol", {OvrLower(kOvrGroup)});
  KxPasswordOverriders p(false);
  EXPECT_EQ(0u, p.GetOverriderTimeout());

  struct Case {
    const char* addr;
    const char* user;
    const char* entered;
    bool accepted;
  } cases[] = {
      {"10.0.0.7", kOvrUser, "pwd1", true},         {"10.0.0.7", kOvrUser, "pwd2", true},
      {"10.0.0.7", kOvrUser, "PWD1", false},        {"10.0.0.7", kOvrUser, "pwd1 ", false},
      {"10.0.0.7", kOvrUser, "", false},            {"10.9.0.1", kOvrOther, "first", true},
      {"10.9.0.1", kOvrOther, "second", false},     {"10.0.0.50", "", "r1", true},
      // The first range holding the address in (first, last) order.
      {"10.0.0.3", "", "r1", true},                 {"10.0.0.3", "", "r2", false},
      {"10.0.0.50", "", "r2", false},
      {"10.0.1.5", "", "rev", false},               {"10.9.0.1", "WinNT://dom/carol", "grp", true},
      {"10.9.0.1", "WinNT://dom/nopass", "", false}, {"10.9.0.1", "WinNT://dom/x", "dom", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.accepted, p.AttemptPasswordOverride(OvrAddr(c.addr), OvrUser(c.user), c.entered))
        << c.addr << " " << c.user << " '" << c.entered << "'";
  }
  EXPECT_GE(p.Find(OvrAddr("10.0.0.50")), 0);
  EXPECT_EQ(-1, p.Find(OvrAddr("10.0.1.5")));
  // Whether an override is on offer is asked without a password: an address, or a user's group, is
  // enough.
  EXPECT_TRUE(p.IsOverrideEnabled(OvrAddr("10.0.0.50"), OvrUser("")));
  EXPECT_FALSE(p.IsOverrideEnabled(OvrAddr("10.0.1.5"), OvrUser("")));
  EXPECT_TRUE(p.IsOverrideEnabled(OvrAddr("10.9.0.1"), OvrUser("WinNT://dom/carol")));
}

TEST(PasswordOverridersTest, NothingListedAndFailedLoadsKeepState) {
  kxtest::ExceptionWorld world;
  world.Fx().Root().SubRole("R1").SubRole("R2").SubRole("R3");
  world.Connect();
  KxPasswordOverriders p(false);
  EXPECT_EQ(60u, p.GetOverriderTimeout());
  EXPECT_FALSE(p.IsOverrideEnabled(OvrAddr("10.0.0.7"), OvrUser(kOvrUser)));
  // An empty password must not match the absence of an entry.
  EXPECT_FALSE(p.AttemptPasswordOverride(OvrAddr("10.0.0.7"), OvrUser(kOvrUser), ""));

  // The roles get their users only after the overriders were built, so the sync has to bring the
  // new entries into a live object.
  for (const char* role : {"R1", "R2", "R3"}) {
    world.Fx().Role(role).User(std::string("WinNT://dom/") + role).OverridePassword(std::string("p-") + role);
  }
  world.Sync();
  for (const char* role : {"R1", "R2", "R3"}) {
    EXPECT_TRUE(p.AttemptPasswordOverride(OvrAddr("10.9.9.9"), OvrUser(std::string("WinNT://dom/") + role),
                                          std::string("p-") + role));
  }
  // A failure while the third role is read keeps every earlier set.
  test::ArmFault("ReadMember", [] {});
  // The two faults with empty bodies use up the first two reads without harm, which moves the
  // throw armed next on to the third role.
  test::ArmFault("ReadMember", [] {});
  world.Fx().ThrowOnNext<InvalidOperation>("ReadMember");
  // Changes the first role, which is read without an error before the failure in the third.
  OvrSetPassword(world.Fx(), "WinNT://dom/R1", "n-R1");
  world.Sync();
  // The old password still works and the new one does not, although R1 itself was read. A load
  // takes effect as a whole or not at all, never role by role.
  EXPECT_TRUE(p.AttemptPasswordOverride(OvrAddr("10.9.9.9"), OvrUser("WinNT://dom/R1"), "p-R1"));
  EXPECT_FALSE(p.AttemptPasswordOverride(OvrAddr("10.9.9.9"), OvrUser("WinNT://dom/R1"), "n-R1"));
  // Armed faults outlive the objects of this test, so they are cleared here to keep a leftover one
  // from hitting the next test.
  test::ClearFaults();
}

TEST(AccountOverridersTest, AnswersByEntryAndPrecedence) {
  kxtest::ExceptionWorld world;
  // The entry with timeout 0 stands for "use the general timeout", and the last one is present but
  // switched off.
  world.Fx()
      .Root()
      .User(kOvrUser)
      .AccountOverride(111)
      .Network("10.0.0.7", "10.0.0.7")
      .AccountOverride(222)
      .Group(kOvrGroup)
      .AccountOverride(333)
      .User("WinNT://dom/zero")
      .AccountOverride(0)
      .Network("10.0.0.10", "10.0.0.100")
      .AccountOverride(444)
      .Network("10.0.0.20", "10.0.0.30")
      .AccountOverride(555)
      .User("WinNT://dom/off")
      .AccountOverride(666, false);
  world.Connect();
  // Both users are in the group, but only the first has an entry of his own.
  world.Groups(kOvrUser, {OvrLower(kOvrGroup)});
  world.Groups(kOvrOther, {OvrLower(kOvrGroup)});
  struct Case {
    bool groupFirst;
    const char* addr;
    unsigned short port;
    const char* user;
    bool allowed;
    KxUInt32 timeout;
  } cases[] = {
      {false, "10.0.0.7", 0, kOvrUser, true, 111},     {true, "10.0.0.7", 0, kOvrUser, true, 111},
      {false, "10.0.0.7", 0, kOvrOther, true, 222},    {true, "10.0.0.7", 0, kOvrOther, true, 333},
      {false, "10.9.9.9", 0, "WinNT://dom/zero", true, 300}, {false, "10.0.0.7", 8080, "", false, 0},
      {false, "10.0.0.50", 0, "", true, 444},          {false, "10.9.9.9", 0, "WinNT://dom/off", false, 0},
  };
  for (const Case& c : cases) {
    // Set before the overriders are built, and a new object is made for each case, so no case
    // works with the precedence of the one before.
    KxQRMSvrIniParameters::setUserGroupIpPrecedence(c.groupFirst);
    KxUserAccountOverriders a(false, true);
    // Starts at a value no case expects, so the refused cases prove that a 0 is written to it.
    KxUInt32 timeout = 7;
    EXPECT_EQ(c.allowed, a.IsOverrideEnabled(OvrAddr(c.addr, c.port), OvrUser(c.user), timeout)) << c.addr;
    EXPECT_EQ(c.timeout, timeout) << c.addr << " " << c.user;
  }
  KxUserAccountOverriders a(false, true);
  // No entry changes here, only the general timeout. The live object must pick it up on the sync
  // and give 42 instead of 300 for the entry with 0.
  world.Fx().Root().Setting("QRMServer/Global/UserAccountOverride/Timeout", kstr::Any::FromUnit(42));
  world.Sync();
  KxUInt32 timeout = 0;
  EXPECT_TRUE(a.IsOverrideEnabled(OvrAddr("10.9.9.9"), OvrUser("WinNT://dom/zero"), timeout));
  EXPECT_EQ(42u, timeout);

  // An object built without loading refuses and leaves the timeout at 7, unlike a loaded one,
  // which writes 0 when it refuses.
  KxUserAccountOverriders unloaded(false, false);
  timeout = 7;
  EXPECT_FALSE(unloaded.IsOverrideEnabled(OvrAddr("10.0.0.7"), OvrUser(kOvrUser), timeout));
  EXPECT_EQ(7u, timeout);
}

// One notification touching 68 and 78: the password clients reload first,
// then the account clients, then the exception manager. A single fault
// hits whichever reads a client rule first; two hit the first two.
TEST(AccountOverridersTest, ReloadOrderOnOneNotification) {
  // With one fault the password load fails and the account load succeeds, so the timeout becomes
  // 200. With two, both fail and it stays at 100.
  for (int faults = 1; faults <= 2; ++faults) {
    kxtest::ExceptionWorld world;
    world.Fx().Root().User(kOvrUser).OverridePassword("old").AccountOverride(100);
    world.Connect();
    KxPasswordOverriders p(false);
    KxUserAccountOverriders a(false, true);
    KxPolicyExceptionManager m;
    m.init();
    kxtest::LogCapture log("FilteringService.Policies.Load");
    // Armed only after the three objects have loaded, so the faults hit the reload and not the
    // first load.
    for (int i = 0; i < faults; ++i) world.Fx().ThrowOnNext<InvalidOperation>("ReadMember");
    // Both rule changes and the setting go into one commit, because the order is only visible when
    // a single notification reloads all three clients.
    world.Fx().Commit([](IView& view) {
      for (auto it = view.GetAllObjects<MXE::IDirectoryObject>()->GetIterator(); !it.AtEnd(); it.Next()) {
        MXE::SetClientRuleOverridePassword(*it.Current(), kstr::MakePassword("new"));
        MXE::SetClientRuleAccountOverride(*it.Current(), true, 200);
      }
      view.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetSettings()->AddSetting(
          "QRMServer/Global/Policy/UseMoreRestrictiveBlocking", kstr::Any::FromBool(true));
    });
    world.Sync();
    KxUInt32 timeout = 0;
    // Holds in both runs, since a failed load keeps the earlier entry. Without it the timeout
    // below would mean nothing.
    ASSERT_TRUE(a.IsOverrideEnabled(OvrAddr("10.9.9.9"), OvrUser(kOvrUser), timeout));
    // The password clients failed in both runs: they went first.
    EXPECT_TRUE(p.AttemptPasswordOverride(OvrAddr("10.9.9.9"), OvrUser(kOvrUser), "old")) << faults;
    EXPECT_EQ(faults == 1 ? 200u : 100u, timeout);
    // No error from the exception manager means the faults were used up before it read anything,
    // which puts it last.
    EXPECT_FALSE(log.Has(kstr::diag::LV_ERROR, "Broker exception occurred while loading Policy Exceptions"));
    test::ClearFaults();
  }
}

// Network texts are read as numbers only: a load never waits on DNS, and a
// network given by name is skipped with a warning.
TEST(OverridersTest, NetworkTextsAreNeverResolved) {
  // The name is given a working answer, so a lookup would succeed and be counted instead of
  // failing unnoticed.
  kxnettest::ScopedResolver resolver;
  resolver.Add("office.example.test", {"10.5.0.1"});
  kxtest::ExceptionWorld world;
  // One network has a name at both ends, one at its last address only, and one is numeric. The
  // numeric one is seeded last, to show that skipping the others does not end the load.
  world.Fx()
      .Root()
      .Network("office.example.test", "office.example.test")
      .OverridePassword("byname")
      .AccountOverride(111)
      .Network("10.6.0.1", "office.example.test")
      .OverridePassword("half")
      .AccountOverride(222)
      .Network("10.3.0.1", "10.3.0.1")
      .OverridePassword("numeric")
      .AccountOverride(333);
  world.Connect();
  // Placed before the overriders are built, because the warnings come from the load in their
  // constructors.
  kxtest::LogCapture log("FilteringService.Policies.Load");
  KxPasswordOverriders p(false);
  KxUserAccountOverriders a(false, true);
  EXPECT_EQ(0u, resolver.Lookups("office.example.test"));
  // The password load and the account load each skip the entry for themselves, so each has its own
  // wording of the warning.
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN,
                      "Network office.example.test - office.example.test is not numeric: its override password skipped"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Network 10.6.0.1 - office.example.test is not numeric: its account "
                                           "override skipped"));
  KxUInt32 timeout = 0;
  for (const char* addr : {"10.5.0.1", "10.6.0.1"}) {
    EXPECT_FALSE(p.AttemptPasswordOverride(OvrAddr(addr), OvrUser(""), "byname")) << addr;
    EXPECT_FALSE(p.AttemptPasswordOverride(OvrAddr(addr), OvrUser(""), "half")) << addr;
    EXPECT_FALSE(a.IsOverrideEnabled(OvrAddr(addr), OvrUser(""), timeout)) << addr;
  }
  EXPECT_TRUE(p.AttemptPasswordOverride(OvrAddr("10.3.0.1"), OvrUser(""), "numeric"));
  EXPECT_TRUE(a.IsOverrideEnabled(OvrAddr("10.3.0.1"), OvrUser(""), timeout));
  EXPECT_EQ(333u, timeout);
}

}  // namespace
