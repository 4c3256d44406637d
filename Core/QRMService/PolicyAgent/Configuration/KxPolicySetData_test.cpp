/*
 * Runs a policy set against a broker fixture and a fake policy configuration service. A fixture
 * test seeds m_fx and calls Connect, whose last step constructs the set and thereby loads it.
 * Results are read back from the inspection text, the captured logs and events, and the rule lists
 * the fake service recorded. Later changes go through Commit, and Flush comes before the results
 * are checked. Two tests at the end need no broker and check policy periods and the choice of a
 * mode strategy directly.
 */
#include "KxPolicySetData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "EventLogCapture.h"
#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxCategorySet.h"
#include "KxConnectedBroker.h"
#include "KxFileTypes.h"
#include "KxGroup.h"
#include "KxNameGroupSurfer.h"
#include "KxPolicyAgent.h"
#include "KxQuotaData_Test.h"
#include "KxPolicyLoader.h"
#include "KxRoleAgent.h"
#include "KxSemReadLock.h"
#include "KxServiceImpl.h"
#include "FakeService.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"
#include "TestApplication.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

// The call needs no object, so the list it clears is not tied to one KxPolicySetData and would
// outlast the set that a test destroys.
kxtest::ResetHook s_setReset("KxPolicySetData", [] { KxPolicySetData::ClearCaaListForTests(); });

// One hour in seconds. Periods are given in seconds of the day, so 24 * kSetH is 86400, the end of
// the day.
const std::uint32_t kSetH = 3600;
const char* const kSetSA = "Super Administrator";
const unsigned kEventBroker = 0x214E0005;
const unsigned kEventRules = 0x214E0006;

CategoryDisposition SetCat(std::uint32_t action, std::vector<std::int16_t> files = {},
                        BandwidthOptimization bw = {}) {
  return CategoryDisposition(action, std::move(files), false, bw);
}

// Splits at the newline alone, so a carriage return stays at the end of its line, as
// PrintSelfLevels expects. A final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The policy configuration service: records every list, answers m_status.
// While held, a list is recorded and its answer waits for Release.
class FakePolicyConfiguration : public KxServiceImpl<KxPolicyConfigurationBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  int SetProtocolCacheRules(const ProtocolCacheRuleList_wt& rules) override {
    std::unique_lock<std::mutex> g(m_mutex);
    m_lists.push_back(rules);
    // The list is stored and announced before the wait, so WaitForLists can see a call that is
    // still held. The wait gives up m_mutex, which lets Lists and Release run in the meantime.
    m_changed.notify_all();
    m_changed.wait(g, [this] { return !m_held; });
    return m_status;
  }
  std::vector<ProtocolCacheRuleList_wt> Lists() {
    // Returns a copy made under the mutex, so a test can examine it while a loading thread appends
    // another list.
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lists;
  }
  void Hold() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_held = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_held = false;
    // The held service call and WaitForLists share one condition variable, so every waiter is
    // woken and checks its own predicate again.
    m_changed.notify_all();
  }
  // Waits (up to 10 s) until `count` lists have arrived.
  bool WaitForLists(std::size_t count) {
    std::unique_lock<std::mutex> g(m_mutex);
    // On a timeout wait_for returns the predicate's value, so false means that too few lists
    // arrived.
    return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_lists.size() >= count; });
  }
  // Atomic because a test sets it without m_mutex, while the call that reads it may run on another
  // thread.
  std::atomic<int> m_status{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  std::vector<ProtocolCacheRuleList_wt> m_lists;
};

class PolicySetDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, so that the fake service is set up after it and not before.
    kxtest::ResetPlatform();
    m_service = std::make_unique<kxtest::FakeService<KxPolicyConfigurationBase>>(&m_config);
  }
  void TearDown() override {
    // Takes down in the reverse order of Connect. The set goes while the role agent and broker
    // still exist, and the singleton slot goes before the agent whose raw pointer it was given.
    // Faults that a test left armed are cleared last.
    m_set.reset();
    m_roleSlot.reset();
    m_roles.reset();
    m_broker.reset();
    test::ClearFaults();
  }

  // Protocols 9 (group 1) and 11, 12 (group 2); role Sales with a policy.
  void SeedSales() {
    // Protocol 9 is added to group 1 and again to group 2, and group 2 is created before group 1.
    // The order expected in CacheRulesDirtyFlagsAndDefaultPolicies therefore cannot come from the
    // order of creation alone.
    m_fx.Root().ProtocolGroup(2, "Mail").ProtocolGroup(1, "Remote").Protocol(9, "Telnet", 1).Protocol(11, "SMTP", 2)
        .Protocol(12, "HTTP", 2).Protocol(9, "Telnet again", 2);
    m_fx.Role(kSetSA).SubRole("Sales").SubRole("Ops");
    m_fx.Role("Sales")
        .CategorySet("Staff")
        .CategoryEntry("Staff", 20, SetCat(CategoryDisposition::Block))
        .ProtocolSet("P1")
        .ProtocolEntry("P1", 9, ProtocolDisposition(1, false, {}))
        .Policy("Work")
        .Period("Staff", "P1", "", 0x7F, 0, 24 * kSetH)
        .Policy("Other")
        .Period("Staff", "P1", "", 1, 0, kSetH);
  }

  // Seed everything the first load should see before this call, because the constructor of
  // KxPolicySetData loads at once. The role agent must already be installed as the singleton by
  // then. Log and event captures meant for the first load must also exist beforehand.
  void Connect() {
    m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
    m_roles = std::make_unique<KxRoleAgent>();
    m_roleSlot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(m_roles.get());
    m_set = std::make_unique<KxPolicySetData>();
  }
  // Returns a marker instead of throwing when the value is absent, so a failed comparison shows
  // what was missing.
  std::string Policy() {
    for (const auto& [k, v] : kxtest::Inspect("FilteringService.Policies.PolicyData"))
      if (k == "policy") return v;
    return "<missing>";
  }
  std::uint32_t Id(const std::string& role) {
    IWorkspacePtr ws = m_fx.NewWorkspace();
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == role) return it.Current()->GetID().Object();
    }
    // An unknown role throws, so a misspelt name ends the test instead of producing a prefix that
    // matches nothing.
    throw std::invalid_argument(role);
  }
  std::string Prefixed(const std::string& role, const std::string& name) {
    return KxPolicyLoader::CreateRolePrefix(Id(role)) + name;
  }
  const KxBlockResponse& Response(const std::string& set, std::uint16_t category) {
    KxSemReadLock<KxStripedRWMutex> lock(m_set->m_lock);
    strategyRef_t s = m_set->GetKxStrategy(makeWideString(set));
    auto* categories = dynamic_cast<KxCategorySet*>(s.Get());
    // The cast gives null both for a missing strategy and for one that is not a category set, and
    // either ends the test.
    if (!categories) throw std::invalid_argument(set);
    // The caller gets a reference into the strategy after the lock and the local s are gone.
    // Keeping a counted reference here means a reload cannot free the object under it.
    m_keep.push_back(s);
    return categories->GetBlockResponse(category);
  }

  kxtest::BrokerFixture m_fx;
  // Declared before m_service, which holds a pointer to it, so it is destroyed after the service.
  FakePolicyConfiguration m_config;
  std::unique_ptr<kxtest::FakeService<KxPolicyConfigurationBase>> m_service;
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
  std::unique_ptr<KxRoleAgent> m_roles;
  std::unique_ptr<kxtest::ScopedSingleton<KxRoleAgent>> m_roleSlot;
  std::unique_ptr<KxPolicySetData> m_set;
  // TearDown leaves these alone, so the strategies outlive m_set and go when the fixture is
  // destroyed.
  std::vector<strategyRef_t> m_keep;
};

TEST_F(PolicySetDataTest, AssignmentsRoleChecksAndDuplicates) {
  SeedSales();
  m_fx.Role("Sales")
      .User("CN=alice")
      .PolicyRule("Work")
      .DirectoryObject(0, "CN=eve", "", false)
      .PolicyRule("Work")
      .DirectoryObject(1, "CN=temps", "", false)
      .PolicyRule("Work")
      .DirectoryObject(2, "DC=other", "", false)
      .PolicyRule("Work")
      .Group("WinNT://corp/Staff")
      .PolicyRule("Other")
      .Domain("DC=corp")
      .PolicyRule("Work")
      .Network("10.0.0.1", "10.0.0.1", "", false)
      .PolicyRule("Work")
      .Network("10.0.0.1", "10.0.0.1")
      .PolicyRule("Other")
      .Network("10.1.0.0", "10.1.0.255")
      .PolicyRule("Other")
      .User("CN=alice")
      .PolicyRule("Other");
  // Has to exist before Connect, since the warnings are logged by the load inside it.
  kxtest::LogCapture log("FilteringService.Policies.Load", LV_DEBUG);
  Connect();
  const std::string work = Prefixed("Sales", "Work");
  const std::string other = Prefixed("Sales", "Other");
  EXPECT_TRUE(log.Has(LV_WARN, "IGNORING user policy: CN=eve -> " + work));
  EXPECT_TRUE(log.Has(LV_WARN, "IGNORING group policy: CN=temps -> " + work));
  EXPECT_TRUE(log.Has(LV_WARN, "IGNORING domain policy: DC=other -> " + work));

  std::vector<std::string> lines = Lines(Policy());
  // Compares whole lines, so a longer path or policy name that merely contains the expected text
  // does not count.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("User Policy: CN=alice -> " + work));  // the first of two wins, silently
  EXPECT_FALSE(has("User Policy: CN=alice -> " + other));
  // The expected key uses the lower-case path, because that is the form in which the set reports
  // the group.
  EXPECT_TRUE(has("Group Policy: " + makeString(KxGroup(L"WinNT://corp/Staff").getLowerPath()) + " -> " + other));
  EXPECT_TRUE(has("Domain Policy: DC=corp -> " + work));
  // Address assignments are never dropped for their role; the first wins.
  EXPECT_TRUE(has("IP Policy: 10.0.0.1 -> " + work));
  EXPECT_TRUE(has("Network Policy: 10.1.0.0,10.1.0.255 -> " + other));
  // Five lines remain: alice, Staff, corp, the single address and the range. The leading space and
  // capital P keep "Loaded policies: " out of the count.
  EXPECT_EQ(5, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find(" Policy: ") != std::string::npos;
            }));
  EXPECT_TRUE(m_set->IsUserPolicyDefined());
  EXPECT_TRUE(has("Loaded policies: "));
}

TEST_F(PolicySetDataTest, CategoryResponsesBandwidthAndFileTypes) {
  m_fx.Root().Setting("QRMServer/Global/DefaultNetworkBandwidth", kstr::Any::FromUnit(0x1234));
  m_fx.Role(kSetSA).SubRole("Sales");
  kxtest::RoleBuilder sales = m_fx.Role("Sales");
  // Registers broker numbers 101 to 133, one more than 32, so that the last one lands on index 32
  // and the load has to skip it.
  for (int n = 1; n <= 33; ++n) {
    m_fx.Root().FileType(100 + n, "type" + std::to_string(n)).FileExtensions(100 + n, {"e" + std::to_string(n)});
  }
  sales.CategorySet("Staff")
      .CategoryEntry("Staff", 1, SetCat(CategoryDisposition::Block, {}, BandwidthOptimization(3, false, 50)))
      .CategoryEntry("Staff", 2, SetCat(CategoryDisposition::Quota, {}, BandwidthOptimization(2, true, 50)))
      .CategoryEntry("Staff", 3, SetCat(CategoryDisposition::Permit, {}, BandwidthOptimization(1, false, 300)))
      .CategoryEntry("Staff", 4, SetCat(CategoryDisposition::Continue, {101, 999, 133, 102}))
      .ProtocolSet("P1")
      .Policy("Work")
      .Period("Staff", "P1", "", 1, 0, kSetH);
  kxtest::LogCapture log("FilteringService.Policies.Load", LV_DEBUG);
  Connect();
  const std::string staff = Prefixed("Sales", "Staff");
  const KxBlockResponse& both = Response(staff, 1);
  EXPECT_EQ(KxPolicyDefs::BLOCK, both.BlockingMode());
  EXPECT_EQ(KxPolicyDefs::BOTH, both.BandwidthMode());
  // The entry's mode 3 arrives as BOTH, yet its value 50 reaches neither bandwidth field.
  EXPECT_EQ(0, both.NetworkBandwidth());
  EXPECT_EQ(0, both.ProtocolBandwidth());
  const KxBlockResponse& network = Response(staff, 2);
  EXPECT_EQ(KxPolicyDefs::QUOTA, network.BlockingMode());
  // This entry carries 50 together with true, and the default is used in its place: 0x1234 cut to
  // eight bits is 0x34, or 52, which cannot be confused with 50.
  EXPECT_EQ(0x34, network.NetworkBandwidth());  // low byte of the default
  // The field holds eight bits: 300 - 256 = 44.
  EXPECT_EQ(44, Response(staff, 3).ProtocolBandwidth());
  // Unknown broker number 999: no bit; the 33rd file type is skipped, the
  // load completes.
  const KxBlockResponse& files = Response(staff, 4);
  const int first = KxFileTypes::Instance().GetFileTypeId(std::int16_t{101});
  const int second = KxFileTypes::Instance().GetFileTypeId(std::int16_t{102});
  EXPECT_EQ(32, KxFileTypes::Instance().GetFileTypeId(std::int16_t{133}));
  EXPECT_EQ(2u, files.FileTypes().count());
  EXPECT_TRUE(files.FileTypeBlocked(first));
  EXPECT_TRUE(files.FileTypeBlocked(second));
  EXPECT_TRUE(log.Has(LV_WARN, "Skipping file type 133 (index 32) of category 4"));
  EXPECT_TRUE(log.Has(LV_DEBUG, "Loading Policies ..."));
}

TEST_F(PolicySetDataTest, CacheRulesDirtyFlagsAndDefaultPolicies) {
  SeedSales();
  // Ops has no assignments: its default policy's protocol set still counts.
  m_fx.Role("Ops")
      .ProtocolSet("P2")
      .ProtocolEntry("P2", 11, ProtocolDisposition(1, true, {}))
      .ProtocolEntry("P2", 12, ProtocolDisposition(0, false, BandwidthOptimization(2, false, 5)))
      .CategorySet("C")
      .Policy("Std", true)
      .Period("C", "P2", "", 1, 0, kSetH);
  m_fx.Role("Sales").Network("10.0.0.9", "10.0.0.9").PolicyRule("Work");
  Connect();
  std::vector<ProtocolCacheRuleList_wt> lists = m_config.Lists();
  // An assertion, because lists[0] is read next and does not exist if nothing was sent.
  ASSERT_EQ(1u, lists.size());
  // Ascending group, then load order; protocol 9 sits in two groups.
  const ProtocolCacheRuleList_wt expected = {{9, 2}, {11, 1}, {12, 0}, {9, 2}};
  EXPECT_EQ(expected, lists[0]);
  EXPECT_EQ(12, m_set->GetHTTPProtocolId());
  EXPECT_TRUE(m_set->GetDirty() && m_set->ProtocolCacheDirty() && m_set->CloudAppCacheDirty());
  // The broker has no timeout setting: Continue keeps its 60 s, not 0.
  EXPECT_EQ(60u, m_set->GetContinueTimeout());

  // The first load left the three flags raised, so they are lowered by hand; otherwise the check
  // after the second load would prove nothing.
  m_set->SetDirty(false);
  m_set->ProtocolCacheDirty(false);
  m_set->CloudAppCacheDirty(false);
  m_set->Load();  // nothing changed: the flags rise all the same
  EXPECT_TRUE(m_set->GetDirty() && m_set->ProtocolCacheDirty() && m_set->CloudAppCacheDirty());
  EXPECT_EQ(2u, m_config.Lists().size());
}

TEST_F(PolicySetDataTest, RejectedOrUnpublishableRulesRaiseOneEvent) {
  SeedSales();
  kxtest::EventLogCapture events;
  // Set before Connect, because the constructor's load already sends the rules and gets this
  // answer.
  m_config.m_status = 3;
  Connect();
  auto count = [&] {
    const std::vector<KxEventRecord> all = events.Events();
    // Counts one message id, so other events raised by the same load do not disturb the result.
    return std::count_if(all.begin(), all.end(), [](const KxEventRecord& r) { return r.messageId == kEventRules; });
  };
  EXPECT_EQ(1, count());
  EXPECT_EQ(12, m_set->GetHTTPProtocolId());  // the new set is in force
  // No service at all: the proxy cannot bind; one event, and the next load
  // tries again.
  m_set.reset();
  m_service.reset();
  // Drops the event of the first set, so the count of 1 belongs to the second set alone.
  events.Clear();
  m_set = std::make_unique<KxPolicySetData>();
  EXPECT_EQ(1, count());
  EXPECT_EQ(12, m_set->GetHTTPProtocolId());
}

TEST_F(PolicySetDataTest, NoBrokerAtConstructionLeavesAnEmptyRegisteredSet) {
  SeedSales();
  m_fx.Root().Setting("QRMServer/Global/Policy/Timeout", kstr::Any::FromUnit(15));
  m_fx.Role("Sales").Network("10.0.0.9", "10.0.0.9").PolicyRule("Work");
  // Repeats the steps of Connect by hand, because the faults must be armed after the role agent
  // exists and before the set is constructed.
  m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx);
  m_roles = std::make_unique<KxRoleAgent>();
  m_roleSlot = std::make_unique<kxtest::ScopedSingleton<KxRoleAgent>>(m_roles.get());
  kxtest::EventLogCapture events;
  // The role data reads the roles once; the policy load's first read fails.
  test::ArmFault("GetAllObjects", [] {});
  // Waits behind the empty fault above, which uses up the first read, so the second read is the
  // one that throws.
  m_fx.ThrowOnNext<InvalidOperation>("GetAllObjects");
  m_set = std::make_unique<KxPolicySetData>();
  EXPECT_TRUE(events.HasEvent(kEventBroker, 0x014E8000));
  // The setting holds 15, but the failed load never put it in force, so the built-in 60 remains.
  EXPECT_EQ(60u, m_set->GetContinueTimeout());
  EXPECT_FALSE(m_set->GetDirty() || m_set->ProtocolCacheDirty() || m_set->CloudAppCacheDirty());
  EXPECT_FALSE(m_set->GetUseMoreRestrictiveBlocking() || m_set->IsUserPolicyDefined());
  EXPECT_EQ(0u, m_config.Lists().size());

  // Still registered: a committed change to a policy loads it.
  kxtest::LogCapture log("FilteringService", LV_DEBUG);
  m_fx.Commit([](IView& v) {
    for (auto it = v.GetAllObjects<IPolicy>()->GetIterator(); !it.AtEnd(); it.Next()) {
      // Any change to a policy will do here; appending "2" gives every policy a new name.
      it.Current()->SetLocName(kstr::LocString(kstr::LangID(), it.Current()->GetName() + "2"));
    }
  });
  m_broker->Flush();
  EXPECT_EQ(15u, m_set->GetContinueTimeout());
  EXPECT_TRUE(m_set->GetDirty());
  // The role data reloads first (its callback ranks higher).
  std::vector<std::string> lines = log.Lines();
  auto loading = std::find(lines.begin(), lines.end(), "Loading Policies ...");
  ASSERT_NE(loading, lines.end());
  auto role = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("KxRoleData::Load") != std::string::npos; });
  // If no role line was logged, role is the end position, which lies behind loading, and the check
  // fails as it should.
  EXPECT_LT(role - lines.begin(), loading - lines.begin());
}

TEST_F(PolicySetDataTest, ABrokerFailureAtAnyCallChangesNothing) {
  SeedSales();
  m_fx.Role("Sales").Network("10.0.0.9", "10.0.0.9").PolicyRule("Work");
  Connect();
  // Count the broker collection reads of one load.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // One armed fault serves one read, so up to 50 reads are counted. The shared counter is updated
  // by every copy of the action.
  for (int i = 0; i < 50; ++i) test::ArmFault("GetAllObjects", [calls] { ++*calls; });
  m_set->Load();
  test::ClearFaults();
  const int total = calls->load();
  // Guarantees that the loop below runs for at least n = 2 and n = 3.
  ASSERT_GE(total, 3);
  const std::string before = Policy();
  // Fails one read per round, from the second to the last. The flags are lowered each time, so a
  // raised flag can only come from the failed load.
  for (int n = 2; n <= total; ++n) {
    SCOPED_TRACE(n);
    m_set->SetDirty(false);
    m_set->ProtocolCacheDirty(false);
    m_set->CloudAppCacheDirty(false);
    kxtest::EventLogCapture events;
    kxtest::LogCapture brokerLog("FilteringService", LV_ERROR);
    // Lets n - 1 reads pass before the one that throws: for n = 3, reads 1 and 2 succeed and read
    // 3 fails.
    for (int i = 1; i < n; ++i) test::ArmFault("GetAllObjects", [] {});
    m_fx.ThrowOnNext<InvalidOperation>("GetAllObjects");
    m_set->Load();
    test::ClearFaults();
    EXPECT_TRUE(events.HasEvent(kEventBroker, 0x014E8000));
    int handled = 0;
    // Adds 1 for each line that begins with the text; a match further along the line adds nothing.
    for (const std::string& l : brokerLog.Lines()) handled += l.find("KxBrokerAgent::OnException - ") == 0;
    EXPECT_EQ(1, handled);
    EXPECT_FALSE(m_set->GetDirty() || m_set->ProtocolCacheDirty() || m_set->CloudAppCacheDirty());
    // The whole inspection text must be the same, so a load that failed halfway has left no part
    // of its new data behind.
    EXPECT_EQ(before, Policy());
  }
}

TEST_F(PolicySetDataTest, SanctionedAppsStateAndTheMissingCloudAgent) {
  SeedSales();
  m_fx.Root()
      .Setting("CASB/SanctionedApps/Enabled", kstr::Any::FromBool(true))
      .SanctionedApps({"a", "b"}, {SanctionedApp("Box", "17", true)});
  m_fx.Role("Sales").CasbSet("Cloud").CasbSet("Cloud").CasbApp("Cloud", "X", 5, 1).Policy("C").Period("", "P1", "Cloud", 1, 0, kSetH);
  kxtest::LogCapture log("FilteringService.Policies.Load", LV_DEBUG);
  Connect();
  // No cloud-application agent: a failed send, repeated at the next load.
  EXPECT_TRUE(log.Has(LV_ERROR, "Failed to update Sanctioned Apps domain list to CAA"));
  EXPECT_TRUE(log.Has(LV_DEBUG, "Current Sanctioned Apps domain list count: 0"));
  // Without this the second check would find the error that the first load logged.
  log.Clear();
  m_set->Load();
  EXPECT_TRUE(log.Has(LV_ERROR, "Failed to update Sanctioned Apps domain list to CAA"));
  EXPECT_TRUE(m_set->GetSanctionedAppsForwardingEnabled());
  EXPECT_TRUE(m_set->GetSanctionedAppsSelected());
  const std::vector<std::string> lines = Lines(Policy());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Name: Box, ID: 17, Selected: true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a, b, "), lines.end());
  // Two sets of one name in one role: one entry.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), Prefixed("Sales", "Cloud")));
  {
    // The inner block ends the read lock before the commit below, whose reload needs the write
    // lock on the same mutex.
    KxSemReadLock<KxStripedRWMutex> lock(m_set->m_lock);
    cloudAppSetRef_t set = m_set->GetCloudApplicationSet(makeWideString(Prefixed("Sales", "Cloud")));
    ASSERT_TRUE(set);
    // The application was added under number 5; at() throws if the set has no entry for it.
    const KxBlockResponse& r = set->GetAppBlockMap().at(5);
    EXPECT_EQ(KxBlockResponse(KxPolicyDefs::CLOUDAPP_BLOCK, KxPolicyDefs::NONE, 0, 0, false, KxFileSet_t()), r);
  }
  // A load with nothing selected leaves the flag raised.
  m_fx.Commit([](IView& v) {
    // Removes the old setting first, then adds one with no domains and with Box not selected.
    for (auto it = v.GetAllObjects<ISanctionedAppsSetting>()->GetIterator(); !it.AtEnd(); it.Next()) it.Current()->Delete();
    auto wf = v.GetGlobalContext().GetExtension<IWebFiltering>();
    AddSanctionedAppsSetting(*wf, {}, {SanctionedApp("Box", "17", false)});
  });
  m_broker->Flush();
  EXPECT_TRUE(m_set->GetSanctionedAppsSelected());
}

TEST_F(PolicySetDataTest, PrintSelfLevels) {
  SeedSales();
  // The expected time string is in local time, so the zone is pinned as well as the clock.
  kxtest::ScopedTimeZone utc("UTC");
  Connect();
  kxtest::FakeClock clock(1797050998, 7000000);  // 2026-12-12 04:49:58.007
  const std::vector<std::string> general = Lines(kxtest::PrintSelfOf(*m_set, KxPrintSelf::eGeneral));
  ASSERT_EQ(6u, general.size());
  EXPECT_EQ("Policy Set Data - PrintSelf - Level: 1\r", general[1]);
  // The milliseconds are printed without leading zeros: 7000000 ns is 7 ms and appears as ".7",
  // not ".007".
  EXPECT_EQ("Time: Sat Dec 12 04:49:58.7 2026\r", general[2]);
  EXPECT_EQ("\r", general[4]);
  EXPECT_EQ("Protocol Rule complete", general[5]);
  // A level other than eDetails writes no rules, so eErrors gives the same number of lines as
  // eGeneral.
  EXPECT_EQ(general.size(), Lines(kxtest::PrintSelfOf(*m_set, KxPrintSelf::eErrors)).size());
  const std::string details = kxtest::PrintSelfOf(*m_set, KxPrintSelf::eDetails);
  EXPECT_NE(details.find("Protocol Mgt Template Defn - PrintSelf - Level: 3"), std::string::npos);
  EXPECT_NE(details.find("Protocol Management Set Rules \n"), std::string::npos);
  EXPECT_NE(details.find("Protocol Rule Set Name: " + Prefixed("Sales", "P1")), std::string::npos);
  EXPECT_NE(details.find("Protocol Rule Set complete\nProtocol Rule complete\n"), std::string::npos);
}

TEST_F(PolicySetDataTest, WithoutAssignmentsTheInspectionStartsWithThePolicies) {
  SeedSales();
  Connect();
  // Position 0 shows that none of the five assignment maps wrote a line ahead of the policies.
  EXPECT_EQ(0u, Policy().find("Loaded policies: \n"));
  EXPECT_FALSE(m_set->IsUserPolicyDefined());
}

TEST_F(PolicySetDataTest, ReadersDuringReloads) {
  SeedSales();
  m_fx.Role("Sales").Network("10.0.0.9", "10.0.0.9").PolicyRule("Work");
  Connect();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Four threads read without pause during five loads. Old and new data both give protocol 12, so
  // any other value would mean that a reader saw a set half replaced.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)m_set->GetContinueTimeout();
        (void)m_set->IsUserPolicyDefined();
        EXPECT_EQ(12, m_set->GetHTTPProtocolId());
        (void)Policy();
      }
    });
  }
  for (int i = 0; i < 5; ++i) m_set->Load();
  stop = true;
  for (std::thread& t : readers) t.join();
}

// A load tells the policy service its caching rules before it takes the
// write lock: lookups go on with the old set while the service is slow, and
// see the new one once the load has swapped it in.
TEST_F(PolicySetDataTest, LookupsGoOnWithTheOldSetWhileThePolicyServiceIsAsked) {
  SeedSales();
  m_fx.Root().Setting("QRMServer/Global/Policy/Timeout", kstr::Any::FromUnit(15));
  m_fx.Role("Sales").Network("10.0.0.9", "10.0.0.9").PolicyRule("Work");
  Connect();
  ASSERT_EQ(15u, m_set->GetContinueTimeout());
  // Lowered here so that a raised flag later can only come from the reload under test.
  m_set->SetDirty(false);

  // Held after the first load has finished, so it is the second list that gets stuck.
  m_config.Hold();
  m_fx.Commit([](IView& v) {
    auto settings = v.GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings()->GetSettings();
    for (auto it = settings->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == "QRMServer/Global/Policy/Timeout") it.Current()->SetValue(kstr::Any::FromUnit(25));
    }
  });
  // The notifier's thread loads and waits in the service.
  const bool asked = m_config.WaitForLists(2);
  // The lookup runs on its own thread, so one that blocks shows up as a timeout after 10 seconds
  // instead of hanging the test here.
  auto lookup = std::async(std::launch::async, [&] {
    return std::make_pair(m_set->GetContinueTimeout(), m_set->GetHTTPProtocolId());
  });
  const bool answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool dirtyMeanwhile = m_set->GetDirty();
  // Released before the first assertion. A failed ASSERT leaves the test at once, and the loading
  // thread would then stay stuck in the service, with any lookup that waits for it.
  m_config.Release();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(answered) << "a lookup waited for the policy service";
  // Still 15 although 25 is already committed, because the reload had not yet swapped in its data.
  EXPECT_EQ(std::make_pair(15ul, KxInt16{12}), lookup.get());
  EXPECT_FALSE(dirtyMeanwhile) << "the swap came before the service was told";
  m_broker->Flush();
  EXPECT_EQ(25u, m_set->GetContinueTimeout());
  EXPECT_TRUE(m_set->GetDirty());
}

TEST_F(PolicySetDataTest, NamedUserQuotaFollowsTheCommittedBlockingSetting) {
  m_fx.Root().Setting("QRMServer/Global/Policy/UseMoreRestrictiveBlocking", kstr::Any::FromBool(true));
  Connect();
  KxPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot(&policy);
  // Ownership moves to the agent, so the fixture's m_set is null from here on.
  policy.SetDataForTests(std::move(m_set));
  const KxUser ann(L"LDAP://dc=corp,dc=com/cn=ann");
  KxQuotaData_Test data(nullptr);
  const KxWString g1 = L"ldap://dc=corp,dc=com/cn=g1";
  const KxWString g2 = L"ldap://dc=corp,dc=com/cn=g2";
  data.SetData(g1, 20);
  data.SetData(g2, 45);
  // Puts both groups into the agent's cache, so the surfer has 20 and 45 to choose from.
  policy.SetCachedUserGroups(ann.getPath(), {g1, g2});
  KxNameGroupSurfer surfer(ann, data);
  // With the more restrictive setting on, the smaller remainder counts: 20 of 20 and 45. After the
  // commit turns it off, the same surfer returns 45, so the setting is read anew on each call.
  EXPECT_EQ(20, surfer.getGroupTimeRemaining());
  m_fx.Commit([](IView& v) {
    auto wf = v.GetGlobalContext().GetExtension<IWebFiltering>();
    for (auto it = wf->GetSettings()->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      // Sets whatever the collection holds without checking the name, which works because this
      // test seeds a single setting, a boolean.
      it.Current()->SetValue(kstr::Any::FromBool(false));
    }
  });
  m_broker->Flush();
  EXPECT_EQ(45, surfer.getGroupTimeRemaining());
  policy.SetDataForTests(nullptr);
}

TEST(PolicyData, LoadAppendsPeriodsAndCopiesShare) {
  Policy_t a{L"role-1**A", {PolicyPeriod_t{L"c", L"p", L"x", 2, {8, 0}, {9, 30}}}};
  Policy_t b{L"role-1**B", {PolicyPeriod_t{L"c2", L"", L"", 1, {0, 0}, {24, 0}}}};
  KxPolicyData data(1);
  data.Load(a);
  // A second Load replaces the name but appends its period, so data ends up as B with two periods.
  data.Load(b);
  EXPECT_EQ(L"role-1**B", data.GetName());
  KxPolicyData::periodSet_t periods = data.GetPeriods();
  ASSERT_EQ(2u, periods.size());
  // Hours and minutes become seconds: 8:00 is 28800, 9:30 is 34200, and 24:00 further down is
  // 86400.
  EXPECT_EQ(8u * 3600, periods[0].first.startTime);
  EXPECT_EQ(9u * 3600 + 1800, periods[0].first.endTime);
  EXPECT_EQ(L"x", periods[0].second.m_cloudAppSetName);
  EXPECT_EQ(L"c", periods[0].second.m_categorySetName);
  EXPECT_EQ(86400u, periods[1].first.endTime);
  data.AddPeriod(5, 4, 0x80, L"", L"", L"");
  KxPolicyData copy(data);
  // Two loaded periods and one added make three, and the copy has them all.
  EXPECT_EQ(3u, copy.GetPeriods().size());
  EXPECT_EQ(1u, copy.GetRoleId());
}

}  // namespace

TEST(PolicySetModeStrategy, AlwaysBlockWinsThenNeverBlockThenYesListOnly) {
  // Stands for the case in which no strategy is returned; -1 keeps it apart from the real
  // precedences.
  constexpr int kNone = -1;
  struct Case {
    bool always, never, yesOnly;
    int precedence;
  } cases[] = {
      {true, true, true, BaseStrategy::ALWAYS_BLOCK_PRECEDENCE},
      {true, true, false, BaseStrategy::ALWAYS_BLOCK_PRECEDENCE},
      {false, true, true, BaseStrategy::NEVER_BLOCK_PRECEDENCE},
      {false, false, true, BaseStrategy::YES_LIST_PRECEDENCE},
      {false, false, false, kNone},
  };
  for (const Case& c : cases) {
    CategorySet_t set;
    set.name = KxWString(L"Mode");
    set.alwaysBlock = c.always;
    set.neverBlock = c.never;
    set.yesListOnly = c.yesOnly;
    SCOPED_TRACE(std::to_string(c.always) + std::to_string(c.never) + std::to_string(c.yesOnly));
    strategyRef_t s = KxPolicySetData::ModeStrategy(set);
    if (c.precedence == kNone) {
      EXPECT_FALSE(s);
      // The returned reference is empty in this case, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(s);
    // The table holds signed values because of kNone, so the expected one is cast to match the
    // unsigned result.
    EXPECT_EQ(static_cast<std::uint32_t>(c.precedence), s->GetPrecedence());
    EXPECT_EQ(KxWString(L"Mode"), s->GetName());
  }
}
