/*
 * Drives the cloud-application cache with a settable clock, a timer fired by hand and a policy set
 * that counts its builds, so expiry is checked without waiting. The tests tell a hit from a build
 * by that count or by comparing policy pointers. Each test gets a fresh fixture, whose cache
 * registers on the default timer and is cleaned up when the manual timer fires. The last two tests
 * use real threads, one for a double miss and one for mixed load.
 */
#include "CloudAppCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "InspectionProbe.h"
#include "KxDALTConnection.h"
#include "KxPolicyNeighbourKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTimer.h"
#include "ManualTimer.h"
#include "ResetPlatform.h"

namespace {

// A whole multiple of 86400, so the clock starts at midnight UTC; expected stamps are written as
// offsets from it.
const std::time_t kCacheStart = 1797120000 + 3 * 86400;

// Member order matters: the cache is declared after the clock, timer and policy set, so it is
// destroyed before them.
class CloudAppCacheTest : public ::testing::Test {
 protected:
  CloudAppCacheTest() = default;
  // The time-outs are process-wide, so values set by one test would otherwise carry over into the
  // next.
  ~CloudAppCacheTest() override { KxQRMSvrIniParameters::restoreDefaults(); }
  std::string CloudInspect(const std::string& key) {
    std::string value = "<none>";
    for (const auto& entry : kxtest::Inspect("FilteringService.Policies.CloudAppCache")) {
      if (entry.first == key) value = entry.second;
    }
    return value;
  }

  // First: the registrations below must outlive the reset.
  int m_reset = (kxtest::ResetPlatform(), 0);
  kxtest::FakeClock m_clock{kCacheStart};
  kxtest::ManualTimer m_timer;
  kxtest::TestPolicySetData m_data;
  CloudAppCache m_cache{m_data, KxTimer::GetDefault()};
  const KxUser m_ann{L"WinNT://corp/ann"};
  const KxInetAddress m_ip{"10.2.2.2"};
};

TEST_F(CloudAppCacheTest, EntriesHitsAndFlush) {
  EXPECT_EQ("0", CloudInspect("CloudAppTimerListSize"));
  EXPECT_EQ("size: 0 cacheLife: 10800\nTimer list items not in cache: 0\nTimer list ordered: yes\n",
            CloudInspect("CloudAppCacheMap"));

  KxDALTConnection connection;
  const CloudAppCacheEntry first = m_cache.GetPolicy(m_ann, m_ip, &connection);
  EXPECT_EQ(1u, connection.m_stateCount[59].load());
  // Equal pointers show that the second answer shares the stored policy instead of a new one.
  EXPECT_EQ(first.GetPolicy().Get(), m_cache.GetPolicy(m_ann, m_ip, &connection).GetPolicy().Get());
  EXPECT_EQ(1u, connection.m_stateCount[59].load());  // a hit builds nothing
  m_cache.GetPolicy(m_ann, KxInetAddress("10.2.2.3"), nullptr);
  EXPECT_EQ(2u, m_cache.Size());
  // The randomizer is off here, so the stamp is the bare creation second.
  EXPECT_EQ(kCacheStart, first.GetCreated());

  m_data.CloudAppCacheDirty(true);
  const CloudAppCacheEntry rebuilt = m_cache.GetPolicy(m_ann, m_ip, nullptr);
  EXPECT_FALSE(m_data.CloudAppCacheDirty());
  // `first` still holds the flushed policy, so its address cannot be reused and the comparison is
  // meaningful.
  EXPECT_NE(first.GetPolicy().Get(), rebuilt.GetPolicy().Get());
  // Two pairs were stored before the flag was raised; the flush drops both and only the requested
  // one is built again.
  EXPECT_EQ(1u, m_cache.Size());
  EXPECT_EQ(rebuilt.GetPolicy().Get(), m_cache.GetPolicy(m_ann, m_ip, nullptr).GetPolicy().Get());
  // Two builds before the flush and one after it; the other requests were hits.
  EXPECT_EQ(3, m_data.CloudAppCalls());
  EXPECT_EQ(L"C1", first.GetPolicy()->GetName());  // the copy keeps the flushed policy
}

TEST_F(CloudAppCacheTest, PastTheBoundTheOldestPairsGo) {
  CloudAppCache bounded(m_data, KxTimer::GetDefault(), 2);
  // With a bound of 2, addresses 1 and 2 are dropped in turn, leaving 3 and 4. The request for 4
  // below is therefore a hit and the one for 1 a fifth build.
  for (int i = 1; i <= 4; ++i) bounded.GetPolicy(m_ann, KxInetAddress("10.2.2." + std::to_string(i)), nullptr);
  EXPECT_EQ(2u, bounded.Size());
  EXPECT_EQ(2u, bounded.TimerListSize());
  bounded.GetPolicy(m_ann, KxInetAddress("10.2.2.4"), nullptr);
  EXPECT_EQ(4, m_data.CloudAppCalls());
  bounded.GetPolicy(m_ann, KxInetAddress("10.2.2.1"), nullptr);  // dropped: built again
  EXPECT_EQ(5, m_data.CloudAppCalls());
  EXPECT_EQ(2u, bounded.Size());
}

TEST_F(CloudAppCacheTest, ExpiryWithoutRandomizer) {
  m_cache.GetPolicy(m_ann, m_ip, nullptr);
  const KxTimePeriod cycle(0, 0, 0, 30);
  // One second short of the 10800 s time-out, so this cleanup must keep the entry.
  m_clock.Set(kCacheStart + 10799);
  m_timer.AdvanceAndFire(cycle);
  EXPECT_EQ(1u, m_cache.Size());
  // Past its time but not yet cleaned up: still answered.
  m_clock.Set(kCacheStart + 10805);
  // The old stamp and the unchanged build count show a hit: age alone does not cause a rebuild.
  EXPECT_EQ(kCacheStart, m_cache.GetPolicy(m_ann, m_ip, nullptr).GetCreated());
  EXPECT_EQ(1, m_data.CloudAppCalls());
  m_timer.AdvanceAndFire(cycle);
  EXPECT_EQ(0u, m_cache.Size());
  EXPECT_EQ(0u, m_cache.TimerListSize());

  // A time-out of 0: every entry whose stamp is not in the future goes.
  KxQRMSvrIniParameters::setPolicyCacheTimeouts(0, 0, false);
  m_cache.GetPolicy(m_ann, m_ip, nullptr);
  m_cache.GetPolicy(KxUser(L"b"), m_ip, nullptr);
  m_cache.Cleanup(nullptr);
  EXPECT_EQ(0u, m_cache.Size());
}

TEST_F(CloudAppCacheTest, RandomizerStampsAndTheSharedGenerator) {
  KxQRMSvrIniParameters::setPolicyCacheTimeouts(10800, 600, true);
  std::srand(1);
  std::vector<int> alone;
  // The reference sequence, drawn with no cache work in between.
  for (int i = 0; i < 4; ++i) alone.push_back(std::rand());

  std::srand(1);
  std::vector<int> mixed;
  std::vector<std::time_t> stamps;
  for (int i = 0; i < 4; ++i) {
    mixed.push_back(std::rand());
    stamps.push_back(m_cache.GetPolicy(KxUser(L"u" + std::to_wstring(i)), m_ip, nullptr).GetCreated());
  }
  // Equal sequences from the same seed show that the builds drew nothing from std::rand().
  EXPECT_EQ(alone, mixed);
  for (std::time_t s : stamps) {
    EXPECT_EQ(stamps.front(), s);  // one second, one extension
    EXPECT_GE(s, kCacheStart);
    EXPECT_LE(s, kCacheStart + 600);
  }
  for (int second = 1; second < 50; ++second) {
    m_clock.Set(kCacheStart + second);
    // A null policy is enough here, since the stamp does not depend on it.
    const std::time_t s = CloudAppCacheEntry(CloudAppPolicyRef_t()).GetCreated();
    EXPECT_GE(s, kCacheStart + second);
    EXPECT_LE(s, kCacheStart + second + 600);
  }
}

TEST_F(CloudAppCacheTest, DoubleMissKeepsOneEntryAndTwoKeys) {
  // Both threads have to miss before either stores, otherwise the second would find the entry and
  // only one build would run.
  m_data.HoldBuildsUntil(2);
  std::thread a([&] { m_cache.GetPolicy(m_ann, m_ip, nullptr); });
  std::thread b([&] { m_cache.GetPolicy(m_ann, m_ip, nullptr); });
  a.join();
  b.join();
  EXPECT_EQ(2, m_data.CloudAppCalls());
  EXPECT_EQ(1u, m_cache.Size());
  EXPECT_EQ(2u, m_cache.TimerListSize());
  EXPECT_EQ("2", CloudInspect("CloudAppTimerListSize"));

  m_clock.Set(kCacheStart + 10799);
  m_cache.Cleanup(nullptr);
  EXPECT_EQ(1u, m_cache.Size());
  EXPECT_EQ(2u, m_cache.TimerListSize());
  // At exactly 10800 s the entry expires. Both listed keys must go, although the map holds one
  // entry for them.
  m_clock.Set(kCacheStart + 10800);
  m_cache.Cleanup(nullptr);
  EXPECT_EQ(0u, m_cache.Size());
  EXPECT_EQ(0u, m_cache.TimerListSize());
}

// Hits on several threads beside builds past the bound, flushes and
// cleanups: every answer carries a policy and the bound holds throughout.
TEST_F(CloudAppCacheTest, HitsRunBesideBuildsFlushesAndCleanups) {
  constexpr std::size_t kBound = 8;
  CloudAppCache bounded(m_data, KxTimer::GetDefault(), kBound);
  std::atomic<bool> stop{false};
  std::atomic<int> empty{0};
  std::atomic<std::size_t> largest{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const KxUser user(L"WinNT://corp/reader" + std::to_wstring(r));
      for (int i = 0; i < 5000; ++i) {
        // Failures are counted in an atomic and checked after the joins.
        if (!bounded.GetPolicy(user, m_ip, nullptr).GetPolicy()) ++empty;
      }
    });
  }
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      // 200 addresses against a bound of 8 keep the cache dropping pairs.
      bounded.GetPolicy(m_ann, KxInetAddress("10.3.0." + std::to_string(n % 200)), nullptr);
      if (n % 50 == 0) m_data.CloudAppCacheDirty(true);
      if (n % 70 == 0) bounded.Cleanup(nullptr);
      std::size_t size = bounded.Size();
      // Only this thread writes `largest`, so the separate compare and store lose no update.
      if (size > largest.load()) largest = size;
    }
  });
  for (std::thread& r : readers) r.join();
  // Set only after the readers have finished, so the writer runs beside them until their last
  // request.
  stop = true;
  writer.join();
  EXPECT_EQ(0, empty.load());
  EXPECT_LE(largest.load(), kBound);
  EXPECT_LE(bounded.Size(), kBound);
}

}  // namespace
