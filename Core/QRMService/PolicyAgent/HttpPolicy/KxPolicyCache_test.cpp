/*
 * Drives a real policy cache over a small set of role and policy data, with the clock, the timer
 * and the directory service under the control of the tests. Raising the policy set's dirty flag
 * asks for a flush, which the next lookup or user-state call carries out, often one for another
 * pair. Whether an answer came from the cache is read from the directory's query count, from
 * GetCreated or from the policy pointer. The last test gives up the fixed order and runs lookups
 * against flushes and cleanups on several threads.
 */
#include "KxPolicyCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxCommException.h"
#include "KxGroup.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxOutsideWait.h"
#include "KxProxyFactories.h"
#include "KxRoleAgent.h"
#include "KxTimer.h"
#include "LogCapture.h"
#include "ManualTimer.h"
#include "SystemRandom.h"

namespace {

using kstr::diag::LV_DEBUG;

const std::time_t kNow = 1797242400;
// Must equal the PolicyCacheTimeout in effect, since the expected expiry times are worked out from
// it.
const int kCacheLife = 10800;

// Takes every factory of the directory service away while it lives.
class NoDirectoryFactory {
 public:
  NoDirectoryFactory() : m_factories(KxProxyFactories::Instance()) {
    const std::string type = KxProxyFactories::TypeName<KxDirectoryServiceBase>();
    // Find hands out one factory at a time, so the loop runs until none is left. The read lock
    // ends with the inner block, before the registry is changed.
    for (;;) {
      KxProxyFactory* f = nullptr;
      {
        KxProxyFactories::ReadLock lock(*m_factories);
        f = m_factories->Find(type);
      }
      if (!f) break;
      m_factories->DeRegisterFactory(f);
      m_removed.push_back(f);
    }
  }
  ~NoDirectoryFactory() {
    // The last one removed goes back first, undoing the removal step by step.
    for (auto it = m_removed.rbegin(); it != m_removed.rend(); ++it) {
      m_factories->RegisterFactory<KxDirectoryServiceBase>(*it);
    }
  }

 private:
  KxSmartPointer<KxProxyFactories> m_factories;
  std::vector<KxProxyFactory*> m_removed;
};

// The agent inside m_world owns the cache, while m_timer, declared later, is destroyed before
// m_world. That is why the destructor takes the cache out of the agent by hand instead of leaving
// it to member destruction.
class PolicyCacheTest : public ::testing::Test {
 protected:
  explicit PolicyCacheTest(const std::function<void(kxtest::BrokerFixture&)>& seed = nullptr) : m_world(seed) {
    m_manual = std::make_unique<kxtest::ManualTimer>(m_timer);
    auto cache = std::make_unique<KxPolicyCache>(m_world.Data(), m_timer);
    m_cache = cache.get();
    m_world.Agent().SetPolicyCacheForTests(std::move(cache));
    // Starts with the flag down, so that the first lookup of a test does not flush and each flush
    // is one the test asked for.
    m_world.Data().SetDirty(false);
  }
  // The cache goes before the timer it is registered with.
  ~PolicyCacheTest() override { m_world.Agent().SetPolicyCacheForTests(nullptr); }

  KxUser U(int i = 0) { return KxUser(L"WinNT://corp/u" + std::to_wstring(i)); }
  KxInetAddress A(int i = 0) { return KxInetAddress("10.0.0." + std::to_string(i + 1)); }
  // Pair i is user u<i> at 10.0.0.<i+1>. The call builds the pair if it is absent and returns a
  // copy, so a test must call it again to see later changes.
  KxPolicyCacheEntry Entry(int i = 0) { return m_cache->GetPolicy(U(i), A(i), nullptr); }

  kxtest::PolicyWorld m_world;
  kxtest::FakeClock m_clock{kNow};
  kxtest::ScriptedDirectory m_directory;
  kxtest::FakeService<KxDirectoryServiceBase> m_service{&m_directory};
  KxTimer m_timer;
  std::unique_ptr<kxtest::ManualTimer> m_manual;
  // Not owned, and valid only while the agent holds this cache; a test that installs another one
  // must repoint it.
  KxPolicyCache* m_cache = nullptr;
};

TEST_F(PolicyCacheTest, Sessions) {
  EXPECT_EQ(60ul, m_cache->UserContinued(U(), A(), 0));
  EXPECT_EQ(kNow + 60, Entry().GetContinueTimeout());
  EXPECT_EQ(60ul, m_cache->UserContinued(U(), A(), kNow + 5));
  EXPECT_EQ(kNow + 5, Entry().GetContinueTimeout());
  m_cache->UserBlocked(U(), A(), kNow + 10);
  // The given end, kNow + 10, plus a BlockMapTimeout of 120.
  EXPECT_EQ(kNow + 130, Entry().GetBlockSessionTimeout());
  m_cache->UserOverrodeAccount(U(), A(), kNow + 1, 300);
  // Start plus duration: kNow + 1 + 300.
  EXPECT_EQ(kNow + 301, m_cache->GetUserAccountOverrideTimeout(U(), A()));
  EXPECT_EQ(300u, m_cache->GetUserAccountOverrideDuration(U(), A()));
  m_cache->UserQuotaed(U(), A(), kNow + 20);
  EXPECT_TRUE(m_cache->UserInQuotaSession(U(), A()));
  m_clock.Set(kNow + 20);
  // At the end itself the session is already over, yet the stored end can still be read
  // afterwards.
  EXPECT_FALSE(m_cache->UserInQuotaSession(U(), A()));
  EXPECT_EQ(kNow + 20, m_cache->GetUsersLastQuotaSessionTimeout(U(), A()));
  // A user-state call for a new pair builds the entry with its policy.
  m_cache->UserPassworded(U(1), A(1), kNow + 50);
  EXPECT_TRUE(Entry(1).GetPolicy().Get());
  EXPECT_EQ(kNow + 50, Entry(1).GetPasswordOverrideTimeout());
  EXPECT_EQ(2u, m_cache->Size());
}

TEST_F(PolicyCacheTest, FullAndLazyFlushes) {
  m_cache->UserQuotaed(U(), A(), kNow + 500);
  m_cache->UserContinued(U(), A(), kNow + 500);
  m_world.Data().SetDirty(true);
  m_cache->UserQuotaed(U(1), A(1), 0);  // the flush, through another pair
  EXPECT_FALSE(m_world.Data().GetDirty());
  // Only the pair that triggered the flush is there; pair 0 went and is not rebuilt until it is
  // asked for.
  EXPECT_EQ(1u, m_cache->Size());
  // A second flush while pair 0 has no entry: its quota end must outlast this one too, although no
  // entry carries it.
  m_world.Data().SetDirty(true);
  m_cache->GetPolicy(U(2), A(2), nullptr);
  KxPolicyCacheEntry rebuilt = Entry();
  EXPECT_EQ(kNow + 500, rebuilt.GetQuotaTimeout());
  // Continue ends live only in the entry, so the rebuilt one starts from 0.
  EXPECT_EQ(0, rebuilt.GetContinueTimeout());

  KxQRMSvrIniParameters::setLazyPolicyFlush(true, 0);
  const KxPolicyCacheEntry old = Entry();
  m_cache->UserContinued(U(), A(), kNow + 900);
  m_world.Data().SetDirty(true);
  const KxPolicyCacheEntry lazy = Entry();
  // A lazy flush keeps the entry and its policy object and only changes its times. Here the quota
  // end goes as well, unlike in the full flush above.
  EXPECT_EQ(old.GetPolicy().Get(), lazy.GetPolicy().Get());
  EXPECT_EQ(kNow - 1, lazy.GetContinueTimeout());
  EXPECT_EQ(kNow - 1, lazy.GetQuotaTimeout());

  KxPolicyCacheEntry e;
  EXPECT_FALSE(e.SetExpiration(-1));
  // The refused call left the creation time and the session ends as the constructor set them.
  EXPECT_EQ(kNow, e.GetCreated());
  EXPECT_EQ(0, e.GetContinueTimeout());
}

TEST_F(PolicyCacheTest, LazyBatchesAreThirtySecondsApart) {
  for (int i = 0; i < 7; ++i) Entry(i);
  KxQRMSvrIniParameters::setLazyPolicyFlush(true, 3);
  m_world.Data().SetDirty(true);
  // This lookup carries out the flush and hands out the expiry times.
  Entry(0);
  const int expected[] = {0, 0, 0, 30, 30, 30, 60};
  for (int i = 0; i < 7; ++i) {
    // Created plus cache life minus now is the number of seconds left. With three entries a batch,
    // pairs 0 to 2 are due at once, 3 to 5 after 30 s and 6 after 60 s. Entries due at once are
    // still served here, as no cleanup has run; a rebuilt one would show the full cache life.
    EXPECT_EQ(expected[i], Entry(i).GetCreated() + kCacheLife - kNow) << i;
  }
}

TEST_F(PolicyCacheTest, CleanupWalksTheExpiredFront) {
  Entry(0);
  m_clock.Set(kNow + 10);
  Entry(1);
  m_cache->UserQuotaed(U(1), A(1), kNow + kCacheLife + 100);
  m_clock.Set(kNow + 20);
  Entry(2);
  // Unexpired front: nothing goes.
  m_clock.Set(kNow + kCacheLife - 1);
  m_cache->Cleanup(nullptr);
  EXPECT_EQ(3u, m_cache->Size());
  // Expired: 0 goes, 1 stays for its quota session, 2 is not yet expired.
  m_clock.Set(kNow + kCacheLife + 15);
  // Now is kNow + 10815. Pair 0 was due at 10800 and pair 1 at 10810, but the quota of pair 1 runs
  // to 10900; pair 2 is due at 10820.
  m_cache->Cleanup(nullptr);
  EXPECT_EQ(2u, m_cache->Size());
  EXPECT_EQ(2u, m_cache->TimerListSize());
  // Through the timer, every 30 s.
  m_clock.Set(kNow + kCacheLife + 200);
  // By kNow + 11000 the quota has ended and every pair is due. The fake clock decides what is
  // expired, the manual timer only fires the cleanup.
  m_manual->AdvanceAndFire(KxTimePeriod(0, 0, 0, 30));
  EXPECT_EQ(0u, m_cache->Size());
}

TEST_F(PolicyCacheTest, PastTheBoundTheOldestPairsWithoutSessionsGo) {
  auto bounded = std::make_unique<KxPolicyCache>(m_world.Data(), m_timer, 3);
  m_cache = bounded.get();
  // Replaces the fixture's cache, so m_cache had to be pointed at the new one, and taken before
  // the move empties `bounded`.
  m_world.Agent().SetPolicyCacheForTests(std::move(bounded));
  // The block session ends at kNow + 120, beyond all the times this test sets.
  m_cache->UserBlocked(U(0), A(0), kNow);  // a block-page session keeps pair 0
  std::vector<KxWString> groups;
  for (int i = 1; i <= 5; ++i) {
    m_clock.Set(kNow + i);
    Entry(i);
    if (i == 1) m_cache->GetCachedUserGroups(U(1).getPath(), groups);
  }
  // Pair 1 went with its user's groups.
  EXPECT_EQ(1, m_directory.Queries());
  m_cache->GetCachedUserGroups(U(1).getPath(), groups);
  EXPECT_EQ(2, m_directory.Queries());
  // Pairs 0, 1 and 2 fill the limit of 3. Building 3, 4 and 5 then drops 1, 2 and 3 in turn,
  // passing over pair 0 each time although it is the oldest.
  EXPECT_EQ(3u, m_cache->Size());
  EXPECT_EQ(3u, m_cache->TimerListSize());
  // Kept with their first build times: the session and the two newest.
  EXPECT_EQ(kNow, Entry(0).GetCreated());
  EXPECT_EQ(kNow + 4, Entry(4).GetCreated());
  EXPECT_EQ(kNow + 5, Entry(5).GetCreated());
  // A dropped pair is built again.
  m_clock.Set(kNow + 10);
  EXPECT_EQ(kNow + 10, Entry(1).GetCreated());
  EXPECT_EQ(3u, m_cache->Size());
}

TEST_F(PolicyCacheTest, OffsetsRepeatWithinASecondAndSpareTheGlobalGenerator) {
  KxQRMSvrIniParameters::setPolicyCacheTimeouts(kCacheLife, 600, true);
  std::srand(static_cast<unsigned>(kNow));
  int r = 0;
  // Repeats by hand what the cache does with its own generator: seed with the current second, take
  // the sixth number. The float arithmetic below must match too, or rounding could differ by a
  // second.
  for (int i = 0; i < 6; ++i) r = std::rand();
  const long offset = static_cast<long>(static_cast<float>(r) * (1.0f / 2147483648.0f) * 600.0f);
  std::srand(7);
  const int first = std::rand();
  // Same seed again: if building the two entries drew from the global generator, the next rand()
  // would no longer equal `first`.
  std::srand(7);
  const KxPolicyCacheEntry a = Entry(0), b = Entry(1);
  EXPECT_EQ(first, std::rand());
  EXPECT_EQ(kNow + offset, a.GetCreated());
  EXPECT_EQ(a.GetCreated(), b.GetCreated());
  KxQRMSvrIniParameters::setPolicyCacheTimeouts(kCacheLife, 0, true);
  // An interval of 0 gives no offset even with the randomiser on.
  EXPECT_EQ(0ul, KxPolicyCacheEntry::GetRandomTimeoutValue());
}

TEST_F(PolicyCacheTest, UserGroups) {
  const KxWString user = L"WinNT://corp/u0";
  m_directory.Set(user, {L"WinNT://Corp/Sales"});
  std::vector<KxWString> groups;
  // Asked through the agent first, then from the cache directly: the second call finds the groups
  // the first one stored, so the query count stands still.
  m_world.Agent().GetCachedUserGroups(user, groups);
  EXPECT_EQ((std::vector<KxWString>{L"winnt://corp/sales"}), groups);
  const int calls = m_directory.Queries();
  m_cache->GetCachedUserGroups(user, groups);
  EXPECT_EQ(calls, m_directory.Queries());
  EXPECT_EQ(1, calls);

  // Group flushes follow UserGroupCacheTimeout.
  KxQRMSvrIniParameters::setUserGroupCacheTimeout(600);
  {
    kxtest::LogCapture log("FilteringService.Policies.Lookup", LV_DEBUG);
    // Half of the 600 s have passed, so the flush takes the policies but leaves the groups, and
    // the next group lookup makes no query.
    m_clock.Set(kNow + 300);
    m_world.Data().SetDirty(true);
    Entry(5);
    EXPECT_TRUE(log.Contains("KxPolicyCache: GroupCacheFlush timer 300 sec remaining"));
    const int kept = m_directory.Queries();
    m_cache->GetCachedUserGroups(user, groups);
    EXPECT_EQ(kept, m_directory.Queries());
    // One second past the timeout the same kind of flush empties the groups as well.
    m_clock.Set(kNow + 601);
    m_world.Data().SetDirty(true);
    Entry(5);
    EXPECT_TRUE(log.Contains("KxPolicyCache: performing GroupCacheFlush"));
  }
  const int flushed = m_directory.Queries();
  m_cache->GetCachedUserGroups(user, groups);
  EXPECT_EQ(flushed + 1, m_directory.Queries());

  // Unreachable: nothing cached, and the next lookup asks again.
  const KxWString other = L"WinNT://corp/u9";
  // Bits 16 to 27 of this code are 0x097, the value by which the cache recognises an unreachable
  // service.
  m_directory.SetCode(0x30970001);
  {
    kxtest::LogCapture log("FilteringService.Policies.Lookup", kstr::diag::LV_INFO);
    groups.clear();
    m_cache->GetCachedUserGroups(other, groups);
    EXPECT_TRUE(log.Contains("KxPolicyCache::GetCachedUserGroups: GetUserGroups failed for WinNT://corp/u9"));
  }
  Entry(9);
  const int failedCalls = m_directory.Queries();
  Entry(9);
  // The policy decided without groups was not kept as settled, so the same lookup goes to the
  // directory once more.
  EXPECT_GT(m_directory.Queries(), failedCalls);
  m_directory.SetCode(0);
  m_directory.Set(other, {L"WinNT://corp/G"});
  EXPECT_TRUE(Entry(9).GetPolicy().Get());  // rebuilt once the service answers
  // From here the groups are known, and a further lookup must cost no query.
  const int settled = m_directory.Queries();
  Entry(9);
  EXPECT_EQ(settled, m_directory.Queries());
}

TEST_F(PolicyCacheTest, MissingDirectoryFactoryChangesNothing) {
  NoDirectoryFactory gone;
  std::vector<KxWString> groups{L"kept"};
  try {
    m_cache->GetCachedUserGroups(L"WinNT://corp/nobody", groups);
    FAIL() << "no exception";
  } catch (const KxCommException& e) {
    EXPECT_STREQ("No Factory found for the specified Service", e.what());
  }
  // The exception reached the caller as it was thrown, and no pair was left behind.
  EXPECT_EQ(0u, m_cache->Size());
}

// A role of its own for the members of group "staff".
class PolicyCacheStaffRoleTest : public PolicyCacheTest {
 protected:
  PolicyCacheStaffRoleTest()
      : PolicyCacheTest([](kxtest::BrokerFixture& fx) {
          // Passed down as a seed because the base builds its world, roles included, before it
          // creates the cache.
          fx.Root().SubRole("Staff");
          fx.Role("Staff").Precedence(1).Group("WinNT://corp/staff");
        }) {}
};

// A decision made while the directory may not be asked (every waiting
// worker busy) goes without the user's groups. Its role must not outlive
// it: once the directory answers, the group's role decides the pair.
TEST_F(PolicyCacheStaffRoleTest, ARefusedDecisionLeavesNoRoleCached) {
  m_directory.Set(U().getPath(), {L"WinNT://corp/staff"});
  KxRoleAgent& roles = *KxRoleAgent::itself();
  const KX_ROLE_ID staff = roles.GetGroupRole(KxGroup(L"WinNT://corp/staff"));
  // No role names this group, so it yields the role of users without a matching group.
  const KX_ROLE_ID sa = roles.GetGroupRole(KxGroup(L"WinNT://corp/nobody"));
  // Were the two roles equal, the checks below would pass whatever the cache did.
  ASSERT_NE(staff, sa);
  {
    KxOutsideWait::Scope refused(KxOutsideWait::Mode::kRefuse);
    EXPECT_TRUE(Entry().GetPolicy().Get());
    EXPECT_EQ(sa, roles.lookup(A(), U())) << "decided without the groups";
  }
  // The refusal came before the directory was asked at all.
  EXPECT_EQ(0, m_directory.Queries());
  // Neither a flush nor a clock change comes before this call, so the pair must be decided anew by
  // itself, with a single query.
  Entry();
  EXPECT_EQ(staff, roles.lookup(A(), U()));
  EXPECT_EQ(1, m_directory.Queries());
}

TEST_F(PolicyCacheTest, ConcurrentLookupsFlushesAndCleanups) {
  std::atomic<bool> stop{false};
  std::atomic<int> missingPolicy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads share five pairs and start at shifted indexes, so the same pair is often
        // looked up and rebuilt by several at once.
        const KxPolicyCacheEntry e = m_cache->GetPolicy(U((t + i) % 5), A((t + i) % 5), nullptr);
        // The copy holds its own reference to the policy, so a flush right after the lookup must
        // not leave it empty.
        if (!e.GetPolicy().Get()) ++missingPolicy;
      }
    });
  }
  std::thread churn([&] {
    while (!stop) {
      m_world.Data().SetDirty(true);
      m_cache->Cleanup(nullptr);
      std::this_thread::yield();
    }
  });
  // The lookups are joined before `stop` is set, so flushes and cleanups go on for as long as any
  // lookup runs.
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(0, missingPolicy);
}

}  // namespace
