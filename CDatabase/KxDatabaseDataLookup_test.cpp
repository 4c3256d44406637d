/*
 * Runs lookups against generated database files and checks the categories that come back. A test
 * fills a builder, the fixture writes and loads the file, and handles made on that database answer
 * for whole URLs or, in one test, for a hand-filled parameter block. The fixture records databases
 * and handles as they are made, so a test that stops early still gives them back. One test swaps
 * the database while other threads keep looking up.
 */
#include "KxDatabaseDataLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseLookup.h"
#include "KxTestEngine.h"
#include "KxTestLookupDb.h"

namespace {

using kxurldbtest::SiteOf;
using kxurldbtest::TestUrl;

class DataLookupTest : public kxurldbtest::EngineTest {
 protected:
  // Handles go first, because destroying one still reads its database to flush its counts and
  // leave the handle list.
  void TearDown() override {
    for (KxDatabaseHandle* h : m_handles) KxDatabaseHandleDestroy(h);
    for (KxDatabase* d : m_databases) KxDatabaseDestroy(d);
    kxurldbtest::EngineTest::TearDown();
  }
  // A null `old` makes this a first load, otherwise the new database takes over from `old`. The
  // database is recorded before it is loaded, so a failed load is still cleaned up. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  KxDatabase* Load(const kxdbgen::KxMasterDbBuilder& b, const std::string& path, KxDatabase* old = nullptr) {
    b.Write(path, false);
    KxDatabase* d = KxDatabaseInit(path.c_str(), nullptr);
    EXPECT_NE(nullptr, d);
    if (d == nullptr) return nullptr;
    m_databases.push_back(d);
    EXPECT_EQ(0, KxDatabaseLoadAndSwitchDatabase(old, d));
    return d;
  }
  KxDatabaseHandle* Handle(KxDatabase* d) {
    KxDatabaseHandle* h = KxDatabaseHandleInit(d);
    if (h != nullptr) m_handles.push_back(h);
    return h;
  }
  // Answers the first category, or -1 when there is none. The lookup's own result goes out through
  // `rc`, so a caller can tell an error from an empty answer.
  static int First(KxDatabaseHandle* h, const std::string& full, int* rc = nullptr) {
    TestUrl url(full);
    KxCategoryEx cats[8];
    KxSafeSearchItem_t ss[1];
    uint32_t status = 0;
    int32_t n = 0, nss = 0, begin = 0, length = 0;
    int r = KxDatabaseLookup6WithOptions(h, &url, 0, &status, cats, 8, &n, ss, 1, &nss, &length, &begin);
    if (rc != nullptr) *rc = r;
    return n > 0 ? cats[0].category : -1;
  }
  std::vector<KxDatabase*> m_databases;
  std::vector<KxDatabaseHandle*> m_handles;
};

// Random sorted path lists with runs of prefixes: the site index search
// answers what a linear longest-prefix scan answers.
TEST_F(DataLookupTest, PathSearchAgreesWithALinearLongestPrefixScan) {
  // The fixed seed gives the same lists and trials on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const char alphabet[] = "abc.-";
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % 5];
    return s;
  };
  kxdbgen::KxMasterDbBuilder b;
  b.SetInfo({7001, 0, 2026, 12, 1});
  const std::vector<size_t> sizes = {10, 37, 254, 300, 2000};
  std::vector<std::vector<std::string>> lists;
  for (size_t n : sizes) {
    std::set<std::string> paths;
    while (paths.size() < n) {
      // Two times in three a listed path is extended by one to three characters, so "ab" and
      // "abc." can both be listed and the longer one has to win.
      if (!paths.empty() && rng() % 3 != 0) {
        auto it = paths.begin();
        std::advance(it, rng() % paths.size());
        paths.insert(*it + randomText(1 + rng() % 3));  // a prefix run
      } else {
        paths.insert("a" + randomText(rng() % 4));
      }
    }
    std::vector<std::string> list(paths.begin(), paths.end());
    std::vector<kxdbgen::Filename> files;
    // The category encodes the list position: the path at index 37 gets 1037, so an answer shows
    // which path matched.
    for (size_t i = 0; i < list.size(); ++i) files.push_back({list[i], {uint16_t(1000 + i)}});
    b.AddSite(SiteOf({"s" + std::to_string(n) + ".example"}, {1}, files));
    lists.push_back(list);
  }
  kxurldbtest::AddCategoryList(b);
  KxDatabaseHandle* h = Handle(Load(b, "paths.db"));
  ASSERT_NE(nullptr, h);
  for (size_t k = 0; k < sizes.size(); ++k) {
    const auto& list = lists[k];
    for (int trial = 0; trial < 150; ++trial) {
      // Even trials extend a listed path and so have at least one match; odd ones may match
      // nothing and fall back to the site's category 1.
      std::string path = trial % 2 == 0 ? list[rng() % list.size()] + randomText(rng() % 4)
                                         : "a" + randomText(rng() % 6);
      int expected = 1;
      size_t best = 0;
      for (size_t i = 0; i < list.size(); ++i)
        if (path.compare(0, list[i].size(), list[i]) == 0 && list[i].size() >= best) {
          best = list[i].size();
          expected = int(1000 + i);
        }
      EXPECT_EQ(expected, First(h, "http://s" + std::to_string(sizes[k]) + ".example/" + path))
          << sizes[k] << " paths, url path " << path;
    }
  }
}

TEST_F(DataLookupTest, AddressLookupWithAFullArrayAddsNothing) {
  kxdbgen::KxMasterDbBuilder b;
  b.SetInfo({7001, 0, 2026, 12, 1});
  b.AddSite(SiteOf({"x.example"}, {2}));
  kxurldbtest::AddCategoryList(b);
  b.AddSection(274, kxdbgen::EncodePermittedIpv4Section({0x5D020202u}));
  KxDatabase* d = Load(b, "m.db");
  KxDatabaseHandle* h = Handle(d);
  ASSERT_NE(nullptr, h);
  TestUrl url("http://x.example/", 0x5D020202u);
  // The one place is already taken by category 7, which must still be there after the refused
  // call.
  KxCategoryEx cats[1] = {{7, 0, 0, 0}};
  uint32_t count = 1, status = 0;
  KxDatabaseDataParams p{};
  p.m_data = &d->m_shared->m_data;
  p.m_url = &url;
  p.m_categories = cats;
  p.m_maxCategories = 1;
  p.m_numberOfCategories = &count;
  p.m_statusBitMask = &status;
  p.m_optionsBitMask = KX_LKUP_CTRL_ENABLE_PERMITTED_SITES;
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, KxDatabaseDataIPLookup(h, h->m_pointer, &p, nullptr));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(7, cats[0].category);
  // Only the count changes between the two calls, so the refusal above came from capacity alone.
  count = 0;
  EXPECT_EQ(0, KxDatabaseDataIPLookup(h, h->m_pointer, &p, nullptr));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(146, cats[0].category);
  EXPECT_EQ(KX_REASON_PERMITTED_SITE, cats[0].reason);
}

// Lookups on other threads go on through a switch; afterwards every handle
// answers from the new database.
TEST_F(DataLookupTest, LookupsRunThroughASwitch) {
  auto db = [](uint16_t category) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({uint32_t(7000 + category), 0, 2026, 12, 1});
    b.AddSite(SiteOf({"shop.example"}, {category}));
    kxurldbtest::AddCategoryList(b);
    return b;
  };
  std::filesystem::create_directories("one");
  std::filesystem::create_directories("two");
  KxDatabase* first = Load(db(2), "one/master.db");
  std::vector<KxDatabaseHandle*> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(Handle(first));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> threads;
  for (KxDatabaseHandle* h : handles)
    threads.emplace_back([&, h] {
      while (!stop.load()) {
        int rc = -1, c = First(h, "http://shop.example/", &rc);
        // Both answers are right while the switch is under way; any other category, or an error
        // code, counts as bad.
        if (rc != 0 || (c != 2 && c != 3)) ++bad;
        ++done;
      }
    });
  while (done.load() < 30) std::this_thread::yield();
  db(3).Write("two/master.db", false);
  KxDatabase* second = KxDatabaseInit("two/master.db", nullptr);
  ASSERT_NE(nullptr, second);
  m_databases.push_back(second);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(first, second));
  // Each of the three threads can have one lookup in progress here, so at least 27 of the next 30
  // begin after the switch.
  const int after = done.load();
  while (done.load() < after + 30) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, bad.load());
  for (KxDatabaseHandle* h : handles) EXPECT_EQ(3, First(h, "http://shop.example/"));
}

}  // namespace
