/*
 * Runs the protocol lookup against scripted neighbours: a policy set that builds policies on
 * demand, an identification service, a state server, a settable clock and a timer fired by hand.
 * The fixture's builder gives every user the same rules, so the tests tell policies apart by
 * pointer, by the number of builds or by the users they were built for. They cover the cache's
 * keys, flush, expiry and bound, then the order of identity sources, re-authentication, connection
 * stages and the listing.
 */
#include "KxProtocolLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "FakeClock.h"
#include "FakeService.h"
#include "InspectionProbe.h"
#include "KxDALTConnection.h"
#include "KxPolicyNeighbourKit.h"
#include "KxProtocolMgtDefn.h"
#include "KxProtocolRuleSet.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTimer.h"
#include "KxUserMap.h"
#include "ManualTimer.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"

namespace {

using namespace KxPolicyDefs;

// 1797120000 is exactly 20800 days after the epoch, a Sunday at midnight; one day and ten hours
// more give Monday 10:00, the start of a quarter hour.
const std::time_t kLookupMonday = 1797120000 + 86400 + 10 * 3600;  // Monday 10:00:00 UTC

std::string ProtoCacheValue(const std::string& key) {
  std::string value = "<none>";
  for (const auto& entry : kxtest::Inspect("FilteringService.Policies.ProtocolCache")) {
    if (entry.first == key) value = entry.second;
  }
  return value;
}

// Members are built from top to bottom and destroyed in reverse. The lookup stands last, so it
// finds the clock, timer, hook and services in place and is gone before any of them.
class ProtocolLookupTest : public ::testing::Test {
 protected:
  ProtocolLookupTest() {
    // Every policy: protocol 5 blocked, 6 permitted, all week.
    m_hook.Data().SetProtocolBuilder([this] {
      // Runs anew for each build, so two builds never share a policy object, and comparing
      // pointers shows whether the cache answered.
      KxPolicyDefs::RuleSetRef_t set(new KxProtocolRuleSet(m_defs));
      ProtocolBlocking_t blocked, permitted;
      blocked.protocolId = 5;
      blocked.blockingInfo.blocking = BLOCK;
      permitted.protocolId = 6;
      permitted.blockingInfo.blocking = PERMIT;
      set->Load(ProtocolSet_t{L"rules", {blocked, permitted}});
      KxProtocolPolicy::protocolPolicyRef_t p(new KxProtocolPolicy);
      p->SetPolicyName(m_policyName);
      p->FillInEmptySpaces(set);
      return p;
    });
  }
  // The parameters and both user maps are process-wide, so a switch or a mapping left behind would
  // reach the next test.
  ~ProtocolLookupTest() override {
    KxQRMSvrIniParameters::restoreDefaults();
    KxOverrideUserMap::Itself().ResetForTests();
    KxUserMap::Itself().ResetForTests();
  }
  KxProtocolLookup::LookupResult Run(KxInt16 id, KxUser& user, KxProtocolResult& r, KxDALTConnection* c = nullptr) {
    // The bit above the low 16 checks that the lookup cuts the port down to 21.
    return m_lookup->ProtocolLookup(id, 0x10000 + 21, m_src, KxInetAddress(), user, c, r, nullptr);
  }

  // First: the registrations below must outlive the reset.
  int m_reset = (kxtest::ResetPlatform(), 0);
  kxtest::ScopedTimeZone m_zone{"UTC"};
  kxtest::FakeClock m_clock{kLookupMonday};
  kxtest::ManualTimer m_timer;
  kxtest::PolicyAgentHook m_hook;
  kxtest::ScriptedTransId m_transId;
  kxtest::FakeService<KxTransIdServiceBase> m_transIdService{&m_transId};
  kxtest::RecordingStateAgent m_state;
  // Declared after the agent it points to, so the slot is given back before the agent is
  // destroyed.
  kxtest::ScopedSingleton<KxStateAgent> m_stateSlot{&m_state};
  KxProtocolMgtDefn m_defs;
  KxWString m_policyName = L"Sales,Caf\u00e9";
  KxInetAddress m_src{"10.1.1.1"};
  std::unique_ptr<KxProtocolLookup> m_lookup{new KxProtocolLookup(m_hook.Data(), KxTimer::GetDefault())};
};

TEST_F(ProtocolLookupTest, CacheEntriesFlushAndKeys) {
  KxProtocolCache& cache = m_lookup->GetCacheForTests();
  const KxUser ann(L"WinNT://corp/ann"), bob(L"WinNT://corp/bob");
  const auto first = cache.GetPolicy(ann, m_src);
  EXPECT_EQ(first.Get(), cache.GetPolicy(ann, m_src).Get());
  m_hook.Data().ProtocolCacheDirty(true);
  const auto rebuilt = cache.GetPolicy(ann, m_src);
  // `first` still holds the old policy, so the new one cannot have been placed at the same address
  // and the pointers must differ.
  EXPECT_NE(first.Get(), rebuilt.Get());
  EXPECT_FALSE(m_hook.Data().ProtocolCacheDirty());
  EXPECT_EQ(rebuilt.Get(), cache.GetPolicy(ann, m_src).Get());
  EXPECT_EQ(1u, cache.Size());

  cache.GetPolicy(ann, KxInetAddress("10.1.1.2"));    // same user, other address
  cache.GetPolicy(bob, m_src);                         // other user, same address
  cache.GetPolicy(ann, KxInetAddress("10.1.1.1", 80));  // same address with a port
  EXPECT_EQ(4u, cache.Size());
  // Ann's policy at m_src was built twice, before and after the flush, and the three further keys
  // once each: 2 + 3 = 5.
  EXPECT_EQ(5, m_hook.Data().ProtocolCalls());
  EXPECT_EQ("4", ProtoCacheValue("protoCacheMapSize"));
  EXPECT_EQ("4", ProtoCacheValue("timerListSize"));

  // A flush while a policy is held leaves it usable.
  m_hook.Data().ProtocolCacheDirty(true);
  // The request for bob finds the flag raised, empties all four entries and enters its own, which
  // leaves one.
  std::thread flusher([&] { cache.GetPolicy(bob, m_src); });
  flusher.join();
  EXPECT_EQ(1u, cache.Size());
  KxProtocolResult r;
  // This policy was dropped by the first flush and lives only through the reference held here.
  first->Lookup(5, 0, KxInetAddress(), r, nullptr);
  EXPECT_EQ(KxDisposition::PROTO_BLOCKED, r.m_disp.GetLoggingDisposition());
}

TEST_F(ProtocolLookupTest, EntriesExpireAfterTheTimeout) {
  KxProtocolCache& cache = m_lookup->GetCacheForTests();
  cache.GetPolicy(KxUser(L"u"), m_src);
  const KxTimePeriod cycle(0, 0, 0, 30);
  // One second short of the timeout the cutoff lies just before the insertion second, so the entry
  // stays; at 10800 the two are equal and it goes.
  m_clock.Set(kLookupMonday + 10800 - 1);
  // The timer moves apart from the clock: one 30 s cycle fires a single cleanup, although the
  // clock jumped three hours.
  EXPECT_EQ(1, m_timer.AdvanceAndFire(cycle));
  EXPECT_EQ(1u, cache.Size());
  m_clock.Set(kLookupMonday + 10800);
  EXPECT_EQ(1, m_timer.AdvanceAndFire(cycle));
  EXPECT_EQ(0u, cache.Size());
  EXPECT_EQ(0u, cache.TimerListSize());
}

TEST_F(ProtocolLookupTest, PastTheBoundTheOldestPairsGo) {
  KxProtocolCache bounded(m_hook.Data(), KxTimer::GetDefault(), 2);
  const KxUser ann(L"WinNT://corp/ann");
  // With a bound of 2, the third insertion drops address 1 and the fourth drops address 2, leaving
  // 3 and 4.
  for (int i = 1; i <= 4; ++i) bounded.GetPolicy(ann, KxInetAddress("10.1.1." + std::to_string(i)));
  EXPECT_EQ(2u, bounded.Size());
  EXPECT_EQ(2u, bounded.TimerListSize());
  const int calls = m_hook.Data().ProtocolCalls();
  // Address 4 is still held and costs no build, so the one extra call counted below belongs to
  // address 1.
  bounded.GetPolicy(ann, KxInetAddress("10.1.1.4"));
  bounded.GetPolicy(ann, KxInetAddress("10.1.1.1"));  // dropped: built again
  EXPECT_EQ(calls + 1, m_hook.Data().ProtocolCalls());
}

TEST_F(ProtocolLookupTest, IdentityFromOverrideTransIdAndUserMap) {
  const KxInetAddress other("10.1.1.9");
  KxUserMap::Itself().Set(m_src, L"WinNT://corp/mapped");
  KxUserMap::Itself().Set(other, L"WinNT://corp/mapped");
  // Only m_src has an override; `other` has none, so lookups from there go on to the service and
  // the user map.
  KxOverrideUserMap::Itself().Set(m_src, L"WinNT://corp/override", 600u, m_clock.Now().tv_sec + 600);

  // A named user never reaches the service or the user map, but the
  // account override of its address replaces it.
  KxUser named(L"WinNT://corp/named");
  KxProtocolResult r;
  EXPECT_EQ(KxProtocolLookup::LOOKUP_OK, Run(6, named, r));
  EXPECT_EQ(L"WinNT://corp/override", named.getPath());
  EXPECT_EQ(0, m_transId.Count("GetUserForAddress"));

  // Without a user: the service's answer wins over the user map.
  m_transId.Set(L"WinNT://corp/transparent");
  KxUser nobody(L"");
  KxProtocolResult r2;
  m_lookup->ProtocolLookup(6, 21, other, KxInetAddress(), nobody, nullptr, r2, nullptr);
  EXPECT_EQ(L"WinNT://corp/transparent", nobody.getPath());
  // Nobody known there: the user map answers.
  m_transId.Set(L"");
  KxUser nobody2(L"");
  m_lookup->ProtocolLookup(6, 21, other, KxInetAddress(), nobody2, nullptr, r2, nullptr);
  EXPECT_EQ(L"WinNT://corp/mapped", nobody2.getPath());
  // Three builds for three paths: the last two requests share an address, but their different
  // users give them separate keys.
  EXPECT_EQ((std::vector<std::string>{"WinNT://corp/override", "WinNT://corp/transparent", "WinNT://corp/mapped"}),
            m_hook.Data().BuiltFor());
}

TEST_F(ProtocolLookupTest, ReauthenticationAndResultDetails) {
  m_hook.Data().SetUserPolicyDefined(true);
  m_state.SetReauth(true, L"WinNT://corp/new");
  KxUser user(L"WinNT://corp/ann");
  KxProtocolResult blocked;
  // The state server is ready to name a new user, yet with the switch off it must not even be
  // asked.
  EXPECT_EQ(KxProtocolLookup::LOOKUP_OK, Run(5, user, blocked));  // switch off: final
  EXPECT_TRUE(blocked.m_disp.GetBlockRequest());
  EXPECT_TRUE(m_state.Calls().empty());
  EXPECT_EQ(0, blocked.GetCacheTime());  // some user has an own policy

  KxQRMSvrIniParameters::setCheckStateServerOnProtocolBlock(true);
  KxProtocolResult redo;
  EXPECT_EQ(KxProtocolLookup::REDO_WITH_NEW_USER, Run(5, user, redo));
  // 899 is one second less than the 900 of a quarter hour, and the clock stands at the start of
  // one. The early return leaves this value in place.
  EXPECT_EQ(899, redo.GetCacheTime());  // not zeroed yet
  EXPECT_EQ("", redo.m_disp.GetPolicyDetail());
  EXPECT_EQ(L"WinNT://corp/new", user.getPath());
  EXPECT_EQ(1u, m_state.Calls().size());
  m_state.SetReauth(false);
  // With no new identity the block is final, and the same result object now gets its zero cache
  // time and the policy name.
  EXPECT_EQ(KxProtocolLookup::LOOKUP_OK, Run(5, user, redo));
  EXPECT_EQ(0, redo.GetCacheTime());
  EXPECT_EQ("Sales,Caf\xC3\xA9", redo.m_disp.GetPolicyDetail());

  // Permitted requests are never checked with the state server.
  KxProtocolResult permitted;
  EXPECT_EQ(KxProtocolLookup::LOOKUP_OK, Run(6, user, permitted));
  // Both calls come from the two blocked lookups made with the switch on; the permitted one added
  // none.
  EXPECT_EQ(2u, m_state.Calls().size());
}

TEST_F(ProtocolLookupTest, IsOkTimeAndConnectionStages) {
  KxDisposition disp;
  const KxUser user(L"WinNT://corp/ann");
  EXPECT_FALSE(m_lookup->IsOkTime(5, 21, m_src, KxInetAddress(), user, KxTimePeriod(1, 9), disp));
  EXPECT_EQ(KxDisposition::PROTO_BLOCKED, disp.GetLoggingDisposition());
  // A week without rule sets in that slot.
  m_hook.Data().SetProtocolBuilder([] { return KxProtocolPolicy::protocolPolicyRef_t(new KxProtocolPolicy); });
  // Ann's policy is already cached and would still block; a new user forces a build with the new
  // builder.
  const KxUser other(L"WinNT://corp/other");
  EXPECT_TRUE(m_lookup->IsOkTime(5, 21, m_src, KxInetAddress(), other, KxTimePeriod(1, 9), disp));

  KxDALTConnection connection;
  KxUser named(L"WinNT://corp/ann");
  KxProtocolResult r;
  Run(5, named, r, &connection);
  // Stage 21 is counted only when the request brings no user, while 26 and 27 are counted in each
  // lookup. The named request therefore leaves 21 at 0, and the anonymous one raises all three.
  EXPECT_EQ(0u, connection.m_stateCount[21].load());
  EXPECT_EQ(1u, connection.m_stateCount[26].load());
  EXPECT_EQ(1u, connection.m_stateCount[27].load());
  KxUser anonymous(L"");
  Run(5, anonymous, r, &connection);
  EXPECT_EQ(1u, connection.m_stateCount[21].load());
  EXPECT_EQ(2u, connection.m_stateCount[26].load());
  EXPECT_EQ(2u, connection.m_stateCount[27].load());
}

TEST_F(ProtocolLookupTest, Listing) {
  KxUser user(L"WinNT://corp/ann");
  KxProtocolResult r;
  // Puts one entry into the cache, so the detailed listing has a size and a rule line to show.
  Run(6, user, r);
  const std::string details = kxtest::PrintSelfOf(*m_lookup, KxPrintSelf::eDetails);
  EXPECT_EQ(0u, details.find(std::string(70, '-') + "\r\nProtocol Policy - PrintSelf - Level: 3\r\n"));
  EXPECT_NE(std::string::npos, details.find("Cache size:      1\n"));
  EXPECT_NE(std::string::npos, details.find("Timer list size: 1\n"));
  EXPECT_NE(std::string::npos, details.find("  Rule for user: WinNT://corp/ann\t , at addr: 10.1.1.1\n"));
  EXPECT_NE(std::string::npos, details.find("Protocol Cache complete\n"));
  // The closing line is 25 characters long with its newline, so finding it at size - 25 proves
  // that nothing follows it.
  EXPECT_EQ(details.size() - 25, details.rfind("Protocol Policy complete\n"));
  const std::string general = kxtest::PrintSelfOf(*m_lookup, KxPrintSelf::eGeneral);
  // Below the detailed level the cache is not printed, while the heading and the closing line
  // remain.
  EXPECT_EQ(std::string::npos, general.find("Cache size"));
  EXPECT_NE(std::string::npos, general.find("Protocol Policy - PrintSelf - Level: 1\r\n"));
  EXPECT_EQ(general.size() - 25, general.rfind("Protocol Policy complete\n"));
}

}  // namespace
