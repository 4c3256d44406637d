// The lookup path while the directory answers slowly: no lock that a
// lookup takes is held across the directory call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxPolicyCache.h"
#include "KxSlowDirectoryKit.h"
#include "KxTimer.h"
#include "ManualTimer.h"

namespace {

using SlowDirClock = std::chrono::steady_clock;

const std::time_t kSlowDirNow = 1797242400;
// The slow answer takes 2 s. The run ends after kSlowDirWrites writes and
// kSlowDirLookups lookups, at the latest kSlowDirRunMs after the slow query
// began, before its answer: a lookup or writer that waits for it waits most
// of the run, a second or more. None may take kSlowDirBoundMs.
constexpr auto kSlowDirAnswer = std::chrono::milliseconds(2000);
constexpr auto kSlowDirRunMs = std::chrono::milliseconds(1500);
constexpr std::int64_t kSlowDirBoundMs = 1000;
constexpr int kSlowDirWrites = 9;
constexpr int kSlowDirLookups = 500;

// Runs `op` until `stop`, keeping its longest run.
template <class Op>
std::thread SlowDirLoop(const std::atomic<bool>& stop, std::atomic<std::int64_t>& longestMs, Op op) {
  return std::thread([&stop, &longestMs, op]() mutable {
    for (int i = 0; !stop.load(); ++i) {
      const auto start = SlowDirClock::now();
      op(i);
      const std::int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(SlowDirClock::now() - start).count();
      std::int64_t seen = longestMs.load();
      while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
      }
    }
  });
}

// One lookup waits for a slow directory answer (the role and the policy of a
// user whose groups decide). Meanwhile lookups on several threads that need
// no directory answer (no user, or a user the directory answers at once)
// run at full rate, as do the writers every lookup's locks let in: role-data
// and policy-set reloads (the flush of the cache that follows) and the
// cache's cleanup of expired pairs (which drops their role keys).
TEST(PolicyCacheSlowDirectoryTest, LookupsThatNeedNoDirectoryAnswerNeverWaitForIt) {
  kxtest::PolicyWorld world([](kxtest::BrokerFixture& fx) {
    fx.Role("Super Administrator")
        .CategorySet("G")
        .Policy("Staff")
        .Period("G", "", "", 0x7F, 0, 24 * 3600)
        .Group("WinNT://corp/staff")
        .PolicyRule("Staff");
  });
  kxtest::FakeClock clock(kSlowDirNow);
  kxtest::SlowDirectory directory(kSlowDirAnswer);
  directory.Set(L"WinNT://corp/slow", {L"WinNT://corp/staff"}, true);
  directory.Set(L"WinNT://corp/quick", {L"WinNT://corp/staff"}, false);
  kxtest::FakeService<KxDirectoryServiceBase> service(&directory);
  KxTimer timer;
  kxtest::ManualTimer manual(timer);
  auto owned = std::make_unique<KxPolicyCache>(world.Data(), timer);
  KxPolicyCache& cache = *owned;
  world.Agent().SetPolicyCacheForTests(std::move(owned));
  struct DropCache {  // before the timer it is registered with
    kxtest::PolicyWorld& world;
    ~DropCache() { world.Agent().SetPolicyCacheForTests(nullptr); }
  } dropCache{world};
  world.Data().SetDirty(false);

  std::thread slow([&] { cache.GetPolicy(KxUser(L"WinNT://corp/slow"), KxInetAddress("10.9.0.1"), nullptr); });
  const bool waiting = directory.AwaitWaiting(1, std::chrono::milliseconds(10000));
  const auto runEnd = SlowDirClock::now() + kSlowDirRunMs;
  if (!waiting) {
    directory.Release();
    slow.join();
    FAIL() << "the slow query never reached the directory";
  }

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> lookupMs{0}, writerMs{0};
  std::atomic<int> lookups{0}, writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(SlowDirLoop(stop, lookupMs, [&, t](int i) {
      const KxInetAddress address("10.0." + std::to_string(t) + "." + std::to_string(1 + i % 50));
      const KxUser user(i % 3 == 0 ? KxWString(L"WinNT://corp/quick") : KxWString());
      cache.GetPolicy(user, address, nullptr);
      ++lookups;
    }));
  }
  threads.push_back(SlowDirLoop(stop, writerMs, [&](int i) {
    switch (i % 3) {
      case 0:
        KxRoleAgent::itself()->reloadRoleDataCache();
        break;
      case 1:
        world.Data().Load();
        break;
      default:
        // Every pair built so far expires: the cleanup drops them all.
        clock.Set(kSlowDirNow + (i + 1) * 100000);
        cache.Cleanup(nullptr);
        break;
    }
    ++writes;
  }));
  while ((writes.load() < kSlowDirWrites || lookups.load() < kSlowDirLookups) && SlowDirClock::now() < runEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  const int stillWaiting = directory.Waiting();
  directory.Release();
  slow.join();

  EXPECT_EQ(1, stillWaiting) << "the slow answer came before the run ended";
  EXPECT_GT(lookups.load(), 0);
  EXPECT_GE(writes.load(), 3);
  EXPECT_LT(lookupMs.load(), kSlowDirBoundMs) << "a lookup waited for the slow directory";
  EXPECT_LT(writerMs.load(), kSlowDirBoundMs) << "a writer waited for the slow directory";
}

}  // namespace
