#include "KxBlockMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "FakeService.h"
#include "KxBlockMapCleanup.h"
#include "KxBlockServerConfig.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxQRMSvrIniParameters.h"

namespace {

class BlockMapTest : public ::testing::Test {
 protected:
  BlockMapTest() { Fresh(); }
  ~BlockMapTest() override {
    Fresh();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  static void Fresh() {
    KxBlockMap& map = KxBlockMap::Itself();
    map.Clear();
    map.SetIdSourceForTests(nullptr);
    // Drop the creation records Clear leaves.
    KxQRMSvrIniParameters::setBlockMapTimeout(0);
    map.Cleanup();
    KxQRMSvrIniParameters::setBlockMapTimeout(120);
  }
  KxBlockMap& m_map = KxBlockMap::Itself();
};

TEST_F(BlockMapTest, IdsCannotBeGuessedFromOneAnother) {
  // Every bit of the id varies: no sequence to walk, no sign-extended high
  // half. 64 ids leave a bit constant with chance 2^-57.
  std::uint64_t anySet = 0, allSet = ~0ull;
  unsigned long id = 0, previous = 0;
  for (int i = 0; i < 64; ++i) {
    KxBlockMap::blockEntryRef_t entry = m_map.CreateBlockEntry(id);
    entry->SetUrl("u" + std::to_string(i));
    anySet |= id;
    allSet &= id;
    if (i > 0) {
      for (unsigned long guess : {previous + 1, id - 1, id ^ 1ul, id + (1ul << 24)}) {
        if (guess != previous) {
          EXPECT_FALSE(m_map.GetBlockEntry(guess).Get()) << guess;
        }
      }
    }
    previous = id;
  }
  EXPECT_EQ(~0ull, anySet);
  EXPECT_EQ(0ull, allSet);
  EXPECT_EQ("u63", m_map.GetBlockEntry(std::strtoul(std::to_string(id).c_str(), nullptr, 10))->GetUrl());
  EXPECT_FALSE(m_map.GetBlockEntry(std::strtoul("x", nullptr, 10)).Get());

  // The CSPRNG leaves the C library's generator alone.
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(first, std::rand());
}

TEST_F(BlockMapTest, ZeroAndIdsInUseAreDrawnAgain) {
  std::vector<std::uint64_t> draws{0, 5, 5};
  size_t next = 0;
  m_map.SetIdSourceForTests([&] { return draws.at(next++); });
  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  EXPECT_NE(0ul, id);
  EXPECT_NE(5ul, id);
  m_map.CreateBlockEntry(id)->SetUrl("five");
  EXPECT_EQ(5ul, id);
  m_map.CreateBlockEntry(id);
  EXPECT_NE(5ul, id);
  EXPECT_EQ("five", m_map.GetBlockEntry(5)->GetUrl());
  EXPECT_FALSE(m_map.GetBlockEntry(0).Get());
}

// Clear empties the index cell by cell: a cell left behind would make the
// same id look live (drawn again) or find a dropped slot.
TEST_F(BlockMapTest, ClearLeavesNoIdInTheIndex) {
  std::uint64_t next = 0;
  m_map.SetIdSourceForTests([&next] { return ++next; });
  unsigned long id = 0;
  // Past the bound, so the ring has wrapped when Clear walks it.
  for (unsigned i = 0; i < KxBlockMap::s_maxMapSize + 100; ++i) m_map.CreateBlockEntry(id);
  EXPECT_TRUE(m_map.Clear());
  EXPECT_FALSE(m_map.GetBlockEntry(KxBlockMap::s_maxMapSize).Get());
  next = 0;
  for (std::uint64_t want = 1; want <= 3000; ++want) {
    KxBlockMap::blockEntryRef_t entry = m_map.CreateBlockEntry(id);
    ASSERT_EQ(want, id);
    ASSERT_EQ(entry.Get(), m_map.GetBlockEntry(id).Get());
  }
  EXPECT_FALSE(m_map.GetBlockEntry(3001).Get());
  EXPECT_EQ(3000u, m_map.Size());
}

TEST_F(BlockMapTest, SizeStaysBoundedAlsoAfterClear) {
  unsigned long id = 0, first = 0;
  m_map.CreateBlockEntry(first);
  for (unsigned i = 0; i < KxBlockMap::s_maxMapSize; ++i) m_map.CreateBlockEntry(id);
  EXPECT_EQ(50001u, m_map.Size());
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(50001u, m_map.Size());
  EXPECT_FALSE(m_map.GetBlockEntry(first).Get());  // the oldest went
  EXPECT_TRUE(m_map.Clear());
  EXPECT_FALSE(m_map.Clear());
  std::size_t largest = 0;
  for (unsigned i = 0; i < KxBlockMap::s_maxMapSize + 2; ++i) {
    m_map.CreateBlockEntry(id);
    largest = std::max(largest, m_map.Size());
  }
  EXPECT_EQ(50001u, largest);
}

// A removed entry nobody holds comes back for a later block as new: nothing
// of the first request shows in the second. One still held stays whole for
// its holder and is never reused.
TEST_F(BlockMapTest, AReusedEntryShowsNothingOfItsFirstRequest) {
  unsigned long id = 0;
  KxBlockMap::blockEntryRef_t first = m_map.CreateBlockEntry(id);
  KxDisposition disp;
  disp.m_blockRequest = true;
  disp.m_loggingDisposition = KxDisposition::CATEGORY_BLOCKED;
  disp.m_responseData = std::string(300, 'r');
  disp.m_keyword = "keyword";
  disp.m_policyDetail = "policy detail text longer than a short string";
  disp.m_tftCodes = {4, 5};
  first->SetUrl("http://first.example/" + std::string(200, 'p'));
  first->SetEmbeddedUrl("http://embedded.example/" + std::string(100, 'e'));
  first->SetUsername("CN=first user,OU=people,DC=corp,DC=example");
  first->SetProtocol("https");
  first->SetSourceIP(KxInetAddress("10.1.2.3"));
  first->SetDisposition(disp);
  first->SetPageProcessed(true);
  first->SetPasswordOverride(true);
  first->SetUserAccountOverride(true);
  first->SetUserAccountOverrideTimeout(300);
  first->SetCategories(std::vector<cKXCategory>(3, cKXCategory(7, 0, nullptr, 0, 65535)));
  first->SetOriginalCategories(std::vector<cKXCategory>(2, cKXCategory(9, 0, nullptr, 0, 65535)));
  const KxBlockEntry* const object = first.Get();
  first = KxBlockMap::blockEntryRef_t();
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  m_map.Cleanup();
  EXPECT_EQ(1u, m_map.Spares());
  EXPECT_FALSE(m_map.GetBlockEntry(id).Get());

  unsigned long second = 0;
  KxBlockMap::blockEntryRef_t reused = m_map.CreateBlockEntry(second);
  ASSERT_EQ(object, reused.Get());
  EXPECT_EQ(0u, m_map.Spares());
  EXPECT_EQ(reused.Get(), m_map.GetBlockEntry(second).Get());
  const KxBlockEntry fresh;
  EXPECT_EQ(fresh.GetUrl(), reused->GetUrl());
  EXPECT_EQ(fresh.GetEmbeddedUrl(), reused->GetEmbeddedUrl());
  EXPECT_EQ(fresh.GetUsername(), reused->GetUsername());
  EXPECT_EQ(fresh.GetKeyword(), reused->GetKeyword());
  EXPECT_EQ(fresh.GetProtocol(), reused->GetProtocol());
  EXPECT_EQ(fresh.GetSourceIP().ToString(), reused->GetSourceIP().ToString());
  EXPECT_FALSE(reused->GetPageProcessed());
  EXPECT_FALSE(reused->GetPasswordOverrideOn());
  EXPECT_FALSE(reused->GetUserAccountOverrideOn());
  EXPECT_EQ(0u, reused->GetUserAccountOverrideTimeout());
  EXPECT_TRUE(reused->GetCategories().empty());
  EXPECT_TRUE(reused->GetOriginalCategories().empty());
  const KxDisposition& d = reused->GetDisposition();
  EXPECT_FALSE(d.m_blockRequest);
  EXPECT_EQ(fresh.GetDisposition().m_loggingDisposition, d.m_loggingDisposition);
  EXPECT_TRUE(d.m_responseData.empty());
  EXPECT_TRUE(d.m_keyword.empty());
  EXPECT_TRUE(d.m_policyDetail.empty());
  EXPECT_TRUE(d.m_tftCodes.empty());

  // Held by a block page while it goes: not kept, and whole for the holder.
  reused->SetUrl("http://held.example/");
  m_map.Cleanup();
  EXPECT_EQ(0u, m_map.Spares());
  EXPECT_EQ("http://held.example/", reused->GetUrl());
  unsigned long third = 0;
  EXPECT_NE(reused.Get(), m_map.CreateBlockEntry(third).Get());
}

// At the bound the entry that goes becomes the new one when nobody holds it;
// a held one stays whole for its holder.
// An entry filled before AddBlockEntry is whole for a thread that learns its
// id with no ordering of its own (as a browser's trip carries it): the map
// alone orders the fill before the read (ThreadSanitizer sees any write made
// after the publication). NewBlockEntry's entry is in no map until then.
TEST_F(BlockMapTest, AnEntryIsPublishedWhole) {
  std::atomic<unsigned long> shown{0};
  std::atomic<int> wrong{0};
  constexpr int kEntries = 500;
  std::thread page([&] {
    for (int seen = 0; seen < kEntries;) {
      const unsigned long id = shown.exchange(0, std::memory_order_relaxed);
      if (id == 0) {
        std::this_thread::yield();
        continue;
      }
      const KxBlockMap::blockEntryRef_t entry = m_map.GetBlockEntry(id);
      if (!entry || entry->GetUrl() != "http://whole.example/" + std::to_string(seen) ||
          entry->GetSourceIP().ToString() != "10.0.0.9" || !entry->GetPasswordOverrideOn()) {
        ++wrong;
      }
      ++seen;
    }
  });
  for (int i = 0; i < kEntries; ++i) {
    const KxBlockMap::blockEntryRef_t entry = m_map.NewBlockEntry();
    const std::size_t before = m_map.Size();
    entry->SetUrl("http://whole.example/" + std::to_string(i));
    entry->SetSourceIP(KxInetAddress("10.0.0.9"));
    entry->SetPasswordOverride(true);
    unsigned long id = 0;
    m_map.AddBlockEntry(entry, id, 1797242400);
    if (before + 1 != m_map.Size() || m_map.GetBlockEntry(id).Get() != entry.Get()) ++wrong;
    shown.store(id, std::memory_order_relaxed);
    while (shown.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
  }
  page.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(BlockMapTest, AtTheBoundTheOldestEntryBecomesTheNewOne) {
  unsigned long id = 0;
  const KxBlockEntry* oldest = m_map.CreateBlockEntry(id).Get();
  const KxBlockMap::blockEntryRef_t held = m_map.CreateBlockEntry(id);
  held->SetUrl("http://held.example/");
  for (unsigned i = 1; i < KxBlockMap::s_maxMapSize; ++i) m_map.CreateBlockEntry(id);
  EXPECT_EQ(oldest, m_map.CreateBlockEntry(id).Get());
  EXPECT_NE(held.Get(), m_map.CreateBlockEntry(id).Get());
  EXPECT_EQ("http://held.example/", held->GetUrl());
  EXPECT_EQ(50001u, m_map.Size());
  EXPECT_EQ(0u, m_map.Spares());
}

// While blocks are made, looked up and dropped on several threads and
// cleanups take every entry at once, an entry someone holds is never handed
// out again: each holder still reads what it wrote.
TEST_F(BlockMapTest, HeldEntriesAreNeverReusedWhileCreatesAndCleanupsRun) {
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread cleaner([&] {
    while (!stop) m_map.Cleanup();
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string url = "http://t" + std::to_string(t) + ".example/" + std::to_string(i);
        unsigned long id = 0;
        const KxBlockMap::blockEntryRef_t entry = m_map.CreateBlockEntry(id);
        entry->SetUrl(url);
        const KxBlockMap::blockEntryRef_t found = m_map.GetBlockEntry(id);  // gone already, or this one
        std::this_thread::yield();
        if (entry->GetUrl() != url || (found && found.Get() != entry.Get())) ++wrong;
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  stop = true;
  cleaner.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(m_map.Spares(), KxBlockMap::s_maxSpare);
}

// Many times the bound, with age cleanups between: every live id finds its
// own entry, every id that went finds nothing, and the size follows. Index
// cells move back when others are erased; a fault there loses or crosses
// entries.
TEST_F(BlockMapTest, EveryLiveIdFindsItsEntryAcrossManyTurnsOfTheBound) {
  struct Made {
    unsigned long id;
    const KxBlockEntry* entry;
    std::time_t created;
  };
  std::time_t now = 1797242400;
  kxtest::FakeClock clock(now);
  std::deque<Made> live;
  std::vector<unsigned long> gone;
  const auto expectAllFound = [&] {
    ASSERT_EQ(live.size(), m_map.Size());
    for (const Made& made : live) ASSERT_EQ(made.entry, m_map.GetBlockEntry(made.id).Get()) << made.id;
    for (const unsigned long id : gone) ASSERT_FALSE(m_map.GetBlockEntry(id).Get()) << id;
    gone.clear();
  };
  for (int round = 0; round < 3; ++round) {
    for (unsigned i = 1; i <= KxBlockMap::s_maxMapSize + 7919; ++i) {
      unsigned long id = 0;
      const KxBlockEntry* entry = m_map.CreateBlockEntry(id).Get();
      live.push_back(Made{id, entry, now});
      if (live.size() > KxBlockMap::s_maxMapSize + 1) {
        gone.push_back(live.front().id);
        live.pop_front();
      }
      if (i % 10000 == 0) {
        clock.Set(++now);
        expectAllFound();
        if (HasFatalFailure()) return;
      }
    }
    // All but the last two seconds' entries go by age.
    now += 118;
    clock.Set(now);
    m_map.Cleanup();
    while (!live.empty() && live.front().created <= now - 120) {
      gone.push_back(live.front().id);
      live.pop_front();
    }
    expectAllFound();
    if (HasFatalFailure()) return;
  }
}

TEST_F(BlockMapTest, CleanupByAge) {
  kxtest::FakeClock clock(1797242400);
  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  clock.Set(1797242400 + 119);
  m_map.Cleanup();
  EXPECT_TRUE(m_map.GetBlockEntry(id).Get());
  clock.Set(1797242400 + 120);
  m_map.Cleanup();
  EXPECT_FALSE(m_map.GetBlockEntry(id).Get());
  m_map.CreateBlockEntry(id);
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  m_map.Cleanup();
  EXPECT_EQ(0u, m_map.Size());
}

TEST_F(BlockMapTest, AnEntryAgesFromTheTimeItIsGiven) {
  kxtest::FakeClock clock(1797242400);
  unsigned long id = 0;
  m_map.CreateBlockEntry(id, 1797242400 - 100);
  clock.Set(1797242400 + 19);
  m_map.Cleanup();
  EXPECT_TRUE(m_map.GetBlockEntry(id).Get());
  clock.Set(1797242400 + 20);
  m_map.Cleanup();
  EXPECT_FALSE(m_map.GetBlockEntry(id).Get());
}

// Entries made before a Clear leave nothing behind that holds up the ageing
// of later ones, even when the clock was set back in between.
TEST_F(BlockMapTest, CleanupAfterClearAndAClockSetBack) {
  kxtest::FakeClock clock(1797242400);
  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  EXPECT_TRUE(m_map.Clear());
  clock.Set(1797242400 - 3600);
  m_map.CreateBlockEntry(id);
  clock.Set(1797242400 - 3600 + 120);
  m_map.Cleanup();
  EXPECT_EQ(0u, m_map.Size());
}

TEST_F(BlockMapTest, CleanupThreadStopsWithoutAFinalPass) {
  {
    KxBlockMapCleanup never(1, 1);
    never.Stop();
    never.Start();
    KxThread::WaitForThread(&never);
    EXPECT_EQ(0u, never.Passes());
  }
  KxBlockMapCleanup sleeper(1000, 5);
  sleeper.Start();
  while (!sleeper.HasBegunRunning()) KxThread::YieldThread();
  sleeper.Stop();
  KxThread::WaitForThread(&sleeper);
  EXPECT_FALSE(sleeper.GetRunning());
  EXPECT_EQ(0u, sleeper.Passes());

  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  auto quick = std::make_unique<KxBlockMapCleanup>(1, 1);
  quick->Start();
  while (quick->Passes() == 0) KxThread::YieldThread();
  EXPECT_EQ(0u, m_map.Size());
  // Destruction ends the thread before the object goes.
  quick.reset();
}

TEST_F(BlockMapTest, BlockServerConfigReadsItsService) {
  kxtest::ScriptedBlockMsgConfig service;
  kxtest::FakeService<KxBlockMsgConfigBase> fake(&service);
  HttpBlockMsgConfig_wt config;
  config.httpUseDefault = false;
  config.httpUrl = L"http://blockhost.example/p";
  config.ftpUrl = L"ftp://f/";
  config.tolmerinLinkEnabled = true;
  service.Set(config, 5);
  {
    KxBlockServerConfig settings;
    settings.SetYourself();
    EXPECT_EQ(&settings, KxBlockServerConfig::Published());
    EXPECT_EQ((std::vector<KxWString>{L"/QRMServer/Global/BlockMessages/HTTP/", L"Connection"}), service.Keys());
    EXPECT_TRUE(settings.UseHttpDefaultBlockPage());
    EXPECT_EQ("", settings.GetCustomHttpUrl());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname(""));

    service.Set(config);
    service.Fire(L"/QRMServer/Global/BlockMessages/HTTP/");
    EXPECT_FALSE(settings.UseHttpDefaultBlockPage());
    EXPECT_TRUE(settings.UseFtpDefaultBlockPage());
    EXPECT_EQ("http://blockhost.example/p", settings.GetCustomHttpUrl());
    EXPECT_EQ("ftp://f/", settings.GetCustomFtpUrl());
    EXPECT_TRUE(settings.IsTolmerinLinkEnabled());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname("blockhost.example"));
    EXPECT_FALSE(settings.CheckCustomBlockPageHostname("BlockHost.example"));

    service.Set(config, 5);
    settings.ConnectionCallback(KxRemoteObject::CONNECTION_LOST);
    EXPECT_EQ("http://blockhost.example/p", settings.GetCustomHttpUrl());
    settings.ConnectionCallback(KxRemoteObject::CONNECTED);
    EXPECT_EQ("", settings.GetCustomHttpUrl());
    EXPECT_TRUE(settings.UseHttpDefaultBlockPage());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname("blockhost.example"));
  }
  EXPECT_TRUE(service.Keys().empty());
  EXPECT_EQ(nullptr, KxBlockServerConfig::Published());
}

}  // namespace
