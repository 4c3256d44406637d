#include "KxDatabaseLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "KxCEStatistics.h"
#include "KxDatabaseHandle.h"
#include "KxMasterDbDescription.h"
#include "KxTestEngine.h"
#include "KxTestLookupDb.h"
#include "KxTestMasterDb.h"

namespace {

using kxurldbtest::SiteOf;
using kxurldbtest::TestUrl;
using kxurldbtest::TraceCapture;

constexpr uint32_t kPublic = 0x5D010101u;  // 93.1.1.1
constexpr uint32_t kOtherPublic = 0x5D030303u;  // 93.3.3.3, in no site
constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

// Answers the library's name lookups from a table (other names do not
// resolve) and counts them; a held name waits until it is released.
class TableResolver {
 public:
  TableResolver() {
    s_current = this;
    KxTestSetHostByNameHook(&Hook);
  }
  ~TableResolver() {
    KxTestSetHostByNameHook(nullptr);
    s_current = nullptr;
  }
  void Add(const std::string& name, uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names[name] = address;
  }
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(name);
    m_cv.notify_all();
  }
  // A bound for a failing run, not a wait the test relies on.
  bool WaitForWaiting(const std::string& name) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_waiting.count(name) > 0; });
  }
  int Calls(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls[name];
  }

 private:
  static uint32_t Hook(const char* host) { return s_current->Resolve(host); }
  uint32_t Resolve(const std::string& name) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls[name];
    m_waiting.insert(name);
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_held.count(name) == 0; });
    m_waiting.erase(m_waiting.find(name));
    auto found = m_names.find(name);
    return found == m_names.end() ? kUnresolved : found->second;
  }

  static inline TableResolver* s_current = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, uint32_t> m_names;
  std::map<std::string, int> m_calls;
  std::set<std::string> m_held;
  std::multiset<std::string> m_waiting;
};

// Sites, lists and side sections of the lookup fixture.
void WriteLookupDb(const std::string& path) {
  kxdbgen::KxMasterDbBuilder b;
  b.SetInfo({7001, 0, 2026, 12, 1});
  b.AddSite(SiteOf({"shop.example"}, {2}, {{"docs", {10}}, {"docs/b", {11}}, {"Upper", {12}}}));
  b.AddSite(SiteOf({"allowed.example"}, {2}));
  b.AddSite(SiteOf({"pub.example"}, {50}));
  b.AddSite(SiteOf({"two.example"}, {62, 60, 61}));
  b.AddSite(SiteOf({"three.example"}, {60, 63, 61}));
  b.AddSite(SiteOf({"search.example"}, {165}));
  b.AddSite(SiteOf({"translate.example"}, {162, 165}));
  b.AddSite(SiteOf({"files.example"}, {40}));
  kxdbgen::Site both = SiteOf({"both.example"}, {41});
  kxdbgen::Protocol ftp;
  ftp.service = 1;
  ftp.categories = {42};
  ftp.filenames = {{"pub", {43}}, {"pub/empty", {}}};
  both.protocols.push_back(ftp);
  b.AddSite(both);
  kxdbgen::Site domain;
  domain.domains = {"b.c", "yy", "3.4"};
  domain.protocols = SiteOf({}, {20}).protocols;
  b.AddSite(domain);
  kxdbgen::Site tld;
  tld.tlds = {"zz"};
  tld.protocols = SiteOf({}, {21}).protocols;
  b.AddSite(tld);
  kxdbgen::Site address;
  address.ipv4 = {kPublic};
  address.protocols = SiteOf({}, {51}).protocols;
  b.AddSite(address);
  kxurldbtest::AddCategoryList(b, {{50, {65535, 0, 1}}, {51, {65535, 0, 1}}, {60, {10, 1, 1}},
                                   {61, {10, 5, 1}}, {62, {5, 0, 1}}, {63, {10, 1, 1}}});
  b.AddSection(296, kxdbgen::EncodeRegexListSection({{3, {{"", {{0, "casino"}}}}}}));
  b.AddSection(304, kxdbgen::EncodeMtuSection({{4, 10, {{"poker", 0, 20, 2}}}}));
  b.AddSection(274, kxdbgen::EncodePermittedIpv4Section({0x5D020202u}));
  b.AddSection(279, kxdbgen::EncodePermittedHostnameSection({"allowed.example"}));
  kxdbgen::SafeSearchSection ss;
  ss.pairs = {{7, "safe", "active"}};
  ss.hostnames = {{7, {"search.example"}}};
  b.AddSection(281, kxdbgen::EncodeSafeSearchSection(ss, false));
  kxdbgen::EmbeddedUrlSection eu;
  eu.rules = {{1, "^https?://translate\\.example/\\?u=(.*)$", 1}};
  eu.names = {{1, {"translate.example"}}};
  b.AddSection(276, kxdbgen::EncodeEmbeddedUrlSection(eu, false));
  b.Write(path, false);
}

// An update: one host, and an expression of its own.
void WriteLookupUpdate(const std::string& path, uint32_t version) {
  kxdbgen::KxMasterDbBuilder b;
  b.SetInfo({version, 0, 2026, 12, 2});
  b.AddSite(SiteOf({"rtuonly.example"}, {70}));
  b.AddSection(296, kxdbgen::EncodeRegexListSection({{71, {{"", {{0, "freshword"}}}}}}));
  b.Write(path, false);
}

void WriteCustomDb(const std::string& path) {
  kxtest::FakeClock clock(1700000000);
  CustomDBBuilder b(path, false, "", "");
  kxdbgen::LoadCustomDbDescription(
      R"({"customDb": {"categories": [{"id": 1900, "name": "Mine"}],
                       "urls": [{"url": "http://search.example/", "categories": [165, 1900]},
                                {"url": "http://rtuonly.example/", "categories": [1900]}]}})",
      b);
  ASSERT_EQ(0, b.BuildDatabase());
}

struct Found {
  int rc = -1;
  std::vector<std::pair<int, int>> categories;  // (category, reason)
  std::vector<KxCategoryEx> entries;
  uint32_t status = 0;
  std::vector<int> safeSearch;
  int32_t begin = -1, length = -1;
};

class LookupTest : public kxurldbtest::EngineTest {
 protected:
  void SetUp() override {
    kxurldbtest::EngineTest::SetUp();
    WriteLookupDb("master.db");
    m_db = KxDatabaseInit("master.db", nullptr);
    ASSERT_NE(nullptr, m_db);
    ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, m_db));
    m_handle = KxDatabaseHandleInit(m_db);
    ASSERT_NE(nullptr, m_handle);
  }
  void TearDown() override {
    KxDatabaseHandleDestroy(m_handle);
    KxDatabaseDestroy(m_db);
    kxurldbtest::EngineTest::TearDown();
  }
  Found Lookup(TestUrl& url, uint32_t options, int32_t capacity = 16, int32_t safeCapacity = 8) {
    return LookupOn(m_handle, url, options, capacity, safeCapacity);
  }
  static Found LookupOn(KxDatabaseHandle* handle, TestUrl& url, uint32_t options, int32_t capacity = 16,
                        int32_t safeCapacity = 8) {
    Found f;
    std::vector<KxCategoryEx> cats(std::max(capacity, 1));
    std::vector<KxSafeSearchItem_t> ss(std::max(safeCapacity, 1));
    int32_t n = 0, nss = 0;
    f.rc = KxDatabaseLookup6WithOptions(handle, &url, options, &f.status, cats.data(), capacity, &n, ss.data(),
                                        safeCapacity, &nss, &f.length, &f.begin);
    EXPECT_TRUE(url.Same());
    for (int32_t i = 0; i < n; ++i) {
      f.categories.push_back({cats[i].category, cats[i].reason});
      f.entries.push_back(cats[i]);
    }
    for (int32_t i = 0; i < nss; ++i) f.safeSearch.push_back(ss[i].safeSearchId);
    return f;
  }
  Found Lookup(const std::string& full, uint32_t options, uint32_t ip = 0) {
    TestUrl url(full, ip);
    return Lookup(url, options);
  }
  using Cats = std::vector<std::pair<int, int>>;

  KxDatabase* m_db = nullptr;
  KxDatabaseHandle* m_handle = nullptr;
};

constexpr uint32_t kAll = KX_LKUP_CTRL_ENABLE_MTU | KX_LKUP_CTRL_ENABLE_SAFESEARCH |
                          KX_LKUP_CTRL_ENABLE_PERMITTED_SITES | KX_LKUP_CTRL_ENABLE_AUTO_REGEX |
                          KX_LKUP_CTRL_ENABLE_RTU | KX_LKUP_CTRL_ENABLE_EMBEDDED_URL;

TEST_F(LookupTest, ChainSourcesAndTheirReasons) {
  struct Case {
    const char* url;
    uint32_t options;
    uint32_t ip;
    Cats expected;
  } cases[] = {
      {"http://allowed.example/", kAll, 0, {{146, 3}}},
      {"http://allowed.example/", 0, 0, {{2, 0}}},
      {"http://10.1.2.3/x", kAll, 0, {{149, 6}}},
      {"http://shop.example/", 0, 0x0A010203u, {{149, 6}}},
      {"http://0.0.0.0/", 0, 0, {{153, 0}}},
      {"http://nothing.example/", 0, 0, {{153, 0}}},
      {"http://shop.example/docs/a.html", 0, 0, {{10, 0}}},
      {"http://SHOP.Example/DOCS/B", 0, 0, {{11, 0}}},
      {"http://shop.example/other", 0, 0, {{2, 0}}},
      {"http://x.casino.example/", kAll, 0, {{3, 1}}},
      {"http://nothing.example/poker", kAll, 0, {{4, 2}}},
      // A public hit by URL keeps the address stages out unless asked.
      {"http://pub.example/", 0, kPublic, {{50, 0}}},
      {"http://pub.example/", KX_LKUP_CTRL_ENABLE_SUPPLEMENTAL_LOOKUP, kPublic, {{50, 0}, {51, 0}}},
      {"http://unknown.example/", 0, kPublic, {{51, 0}}},
      // Equal top priority: by hierarchy, then order of finding; 62 drops.
      {"http://two.example/", 0, 0, {{61, 0}, {60, 0}}},
      {"http://three.example/", 0, 0, {{61, 0}, {60, 0}, {63, 0}}},
  };
  for (const Case& c : cases) {
    Found f = Lookup(c.url, c.options, c.ip);
    EXPECT_EQ(0, f.rc) << c.url;
    EXPECT_EQ(c.expected, f.categories) << c.url << " options " << c.options;
    EXPECT_EQ(0u, f.status & ~uint32_t(KX_LKUP_STATUS_SAFE_SEARCH_ID_PRESENT)) << c.url;
  }
  // The uncategorised answer carries its list priority and disposition.
  Found none = Lookup("http://nothing.example/", 0);
  ASSERT_EQ(1u, none.entries.size());
  EXPECT_EQ(7, none.entries[0].priority);
  EXPECT_EQ(1026, none.entries[0].initialDisposition);
}

TEST_F(LookupTest, HostSearchWalksParentsByLevel) {
  struct Case {
    const char* url;
    Cats expected;
  } cases[] = {
      {"http://a.b.c/", {{20, 0}}},          // level 1 at the second search
      {"http://b.c/", {{20, 0}}},
      {"http://x.zz/", {{21, 0}}},           // the last label at level 2
      {"http://a.yy/", {{153, 0}}},          // a level-1 "yy" is never searched alone
      {"http://1.2.3.4/", {{153, 0}}},       // numeric: no parents
      {"ftp://files.example/a", {{40, 0}}},  // only HTTP: its categories
      {"ftp://both.example/", {{42, 0}}},
      {"ftp://both.example/pub/x", {{43, 0}}},
      {"ftp://both.example/pub/empty", {{42, 0}}},  // empty path: the block's own
      {"http://shop.example/Upper", {{2, 0}}},      // stored upper case never matches
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Lookup(c.url, 0).categories) << c.url;
}

TEST_F(LookupTest, SafeSearchIdsAndCapacities) {
  Found f = Lookup("http://search.example/", KX_LKUP_CTRL_ENABLE_SAFESEARCH);
  EXPECT_EQ((Cats{{165, 0}}), f.categories);
  EXPECT_EQ(std::vector<int>{7}, f.safeSearch);
  EXPECT_EQ(uint32_t(KX_LKUP_STATUS_SAFE_SEARCH_ID_PRESENT), f.status);

  TestUrl url("http://search.example/");
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, Lookup(url, KX_LKUP_CTRL_ENABLE_SAFESEARCH, 16, 0).rc);
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, Lookup(url, 0, 0).rc);
  EXPECT_TRUE(TraceCapture::Contains("maxSafeSearchItems <= 0"));
}

TEST_F(LookupTest, UpdateAndCustomDatabaseStages) {
  WriteLookupUpdate("u1.rtu", 5021);
  ASSERT_EQ(0, KxDatabaseUseRTU(m_db, "u1.rtu"));
  EXPECT_EQ((Cats{{70, 4}}), Lookup("http://rtuonly.example/", KX_LKUP_CTRL_ENABLE_RTU).categories);
  EXPECT_EQ((Cats{{153, 0}}), Lookup("http://rtuonly.example/", 0).categories);
  EXPECT_EQ((Cats{{71, 5}}), Lookup("http://x.example/freshword", kAll).categories);

  WriteCustomDb("custom.cdb");
  ASSERT_EQ(0, KxDatabaseUseCustomDb(m_db, "custom.cdb"));
  // The custom hit skips update and main database but keeps safe search.
  Found f = Lookup("http://search.example/", kAll);
  // 165 found by the custom database yields its ids; ordering then keeps
  // the custom category's higher priority alone.
  EXPECT_EQ(std::vector<int>{7}, f.safeSearch);
  EXPECT_EQ((Cats{{1900, 6}}), f.categories);
  EXPECT_EQ((Cats{{1900, 6}}), Lookup("http://rtuonly.example/", kAll).categories);

  ASSERT_EQ(0, KxDatabaseUseCustomDb(m_db, nullptr));
  EXPECT_EQ((Cats{{70, 4}}), Lookup("http://rtuonly.example/", kAll).categories);

  // A version-6 update adds nothing.
  kxdbgen::KxMasterDbBuilder::WriteFile(
      "u6.rtu", kxdbgen::BuildRtu6(R"({"rtu6": {"version": 1234, "sequence": 7, "items": [{"u16": 0}]}})"), false);
  ASSERT_EQ(0, KxDatabaseUseRTU(m_db, "u6.rtu"));
  EXPECT_EQ((Cats{{153, 0}}), Lookup("http://rtuonly.example/", kAll).categories);
  EXPECT_EQ((Cats{{153, 0}}), Lookup("http://x.example/freshword", kAll).categories);
}

TEST_F(LookupTest, EmbeddedUrlReplacesTheOuterCategories) {
  Found f = Lookup("http://translate.example/?u=http://shop.example/docs/x", kAll);
  EXPECT_EQ((Cats{{10, 0}, {165, 0}}), f.categories);
  EXPECT_TRUE(f.status & KX_LKUP_STATUS_EMBEDDED_URL_PRESENT);
  EXPECT_EQ(28, f.begin);
  EXPECT_EQ(26, f.length);

  // An inner URL that nothing categorises leaves the outer entries.
  f = Lookup("http://translate.example/?u=http://nothing.example/", kAll);
  EXPECT_EQ((Cats{{162, 0}, {165, 0}}), f.categories);
  EXPECT_EQ(0, f.begin);
  EXPECT_EQ(0, f.length);
  EXPECT_EQ(0u, f.status & KX_LKUP_STATUS_EMBEDDED_URL_PRESENT);
}

TEST_F(LookupTest, LongTextsUseHeapCopiesAndLeaveTheRecord) {
  const std::string longHost = std::string(300, 'a') + ".shop.example";
  const std::string longPath = "docs/" + std::string(5000, 'p');
  struct Case {
    std::string host, path, full;
    Cats expected;
  } cases[] = {
      {std::string(254, 'h'), "", "http://" + std::string(254, 'h') + "/", {{153, 0}}},
      {std::string(255, 'h'), "", "http://" + std::string(255, 'h') + "/", {{153, 0}}},
      {longHost, "", "http://" + longHost + "/", {{153, 0}}},
      {"shop.example", longPath, "http://shop.example/" + longPath, {{10, 0}}},
      // The host field is longer than the host inside the full URL, so the
      // rebuilt full URL passes 4096 bytes.
      {"shop.example", std::string(4090, 'q'), "http://s/" + std::string(4095 - 9, 'q'), {{2, 0}}},
      {std::string(2000, 'w') + ".shop.example", "docs/x", "http://s/" + std::string(4095 - 9, 'z'), {{153, 0}}},
  };
  for (auto& c : cases) {
    TestUrl url(c.host, c.path, c.full, 2);
    Found f = Lookup(url, kAll);
    EXPECT_EQ(0, f.rc) << c.host.size();
    EXPECT_EQ(c.expected, f.categories) << c.host.size() << " " << c.path.size();
  }
}

TEST_F(LookupTest, TracesMaskPasswords) {
  TraceCapture::Take();
  Lookup("http://user:secret@shop.example/", 0);
  Lookup("http://user@shop.example/", 0);
  bool masked = false, plain = false;
  for (const auto& l : TraceCapture::Take()) {
    EXPECT_EQ(std::string::npos, l.text.find("secret")) << l.text;
    if (l.text.find("FullUrl: http://user:****@shop.example/,") != std::string::npos) masked = true;
    if (l.text.find("FullUrl: http://user@shop.example/,") != std::string::npos) plain = true;
  }
  EXPECT_TRUE(masked);
  EXPECT_TRUE(plain);
}

TEST_F(LookupTest, NullArgumentsAndTheOlderForms) {
  TestUrl url("http://shop.example/docs/a");
  uint32_t status = 0;
  KxCategoryEx cats[4];
  KxSafeSearchItem_t ss[1];
  int32_t n = 0, nss = 0, begin = 0, length = 0;
  EXPECT_EQ(1, KxDatabaseLookup6WithOptions(nullptr, &url, 0, &status, cats, 4, &n, ss, 1, &nss, &length, &begin));
  EXPECT_EQ(1, KxDatabaseLookup6WithOptions(m_handle, &url, 0, &status, cats, 4, &n, ss, 1, nullptr, &length, &begin));

  std::string host = "shop.example", path = "docs/a", full = "http://shop.example/docs/a";
  KxUrl_ old{0, 2, host.data(), path.data(), full.data()};
  uint16_t numbers[4];
  ASSERT_EQ(0, KxDatabaseLookup(m_handle, &old, numbers, 4, &n, 0, 0, 0));
  ASSERT_EQ(1, n);
  EXPECT_EQ(10, numbers[0]);
  EXPECT_EQ(host.data(), old.pHostname);
  EXPECT_EQ(1, KxDatabaseLookup(m_handle, nullptr, numbers, 4, &n, 0, 0, 0));
}

// Lookups on their own handles, on several threads, while updates and custom
// databases come and go and the database is switched for a fresh load of the
// same file: every answer is the one a lone lookup gave before (and the
// stripes, pinned pages and snapshots stay clean under ThreadSanitizer).
TEST_F(LookupTest, LookupsMeetUpdatesCustomDatabasesAndSwitches) {
  WriteLookupUpdate("u1.rtu", 5021);
  WriteLookupUpdate("u2.rtu", 5022);
  WriteCustomDb("custom.cdb");
  const char* const texts[] = {"http://shop.example/docs/b", "http://two.example/", "http://pub.example/",
                               "http://files.example/x",     "http://a.b.c/",       "http://nowhere.example/",
                               "http://x.example/casino"};
  ASSERT_EQ(0, KxDatabaseUseRTU(m_db, "u1.rtu"));
  std::vector<TestUrl> urls;
  urls.reserve(std::size(texts));  // a record points into its own texts
  for (const char* t : texts) urls.emplace_back(t, kPublic);
  std::vector<Found> expected;
  for (TestUrl& u : urls) expected.push_back(LookupOn(m_handle, u, kAll));
  EXPECT_NE(expected[0].categories, expected[5].categories);  // a path hit and a miss

  constexpr int kThreads = 4;
  std::vector<KxDatabaseHandle*> handles;
  for (int t = 0; t < kThreads; ++t) handles.push_back(KxDatabaseHandleInit(m_db));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      std::vector<TestUrl> mine;
      mine.reserve(std::size(texts));
      for (const char* text : texts) mine.emplace_back(text, kPublic);
      for (size_t i = t; !done.load() || i < 200; ++i) {
        const size_t k = i % mine.size();
        const Found f = LookupOn(handles[t], mine[k], kAll);
        wrong += f.rc != expected[k].rc || f.categories != expected[k].categories || f.status != expected[k].status;
        ++lookups;
      }
    });
  // Two switches in a row, with custom databases installed between them.
  std::vector<KxDatabase*> replaced;
  for (int round = 0; round < 4; ++round) {
    // The custom database has none of the hosts looked up.
    EXPECT_EQ(0, KxDatabaseUseCustomDb(m_db, round % 2 ? nullptr : "custom.cdb"));
    if (round == 1 || round == 2) {
      KxDatabase* fresh = KxDatabaseInit("master.db", nullptr);
      ASSERT_NE(nullptr, fresh);
      ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(m_db, fresh));
      replaced.push_back(m_db);
      m_db = fresh;
    }
  }
  for (int round = 0; round < 4; ++round) EXPECT_EQ(0, KxDatabaseUseRTU(m_db, round % 2 ? "u1.rtu" : "u2.rtu"));
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load()) << "of " << lookups.load();
  for (KxDatabaseHandle* h : handles) KxDatabaseHandleDestroy(h);
  for (KxDatabase* d : replaced) KxDatabaseDestroy(d);
}

// An update installed on an object while it is being switched away from,
// with lookups running, after a first switch into it: every admin call
// takes an object's handle list before its master lock, so the two cannot
// wait on each other (ThreadSanitizer's lock-order detector reported the
// cycle before).
TEST_F(LookupTest, AnUpdateAndASwitchFromTheSameObjectRunTogether) {
  WriteLookupUpdate("u1.rtu", 5021);
  WriteLookupUpdate("u2.rtu", 5022);
  ASSERT_EQ(0, KxDatabaseUseRTU(m_db, "u1.rtu"));
  TestUrl probe("http://shop.example/docs/b");
  const Found expected = LookupOn(m_handle, probe, kAll);
  std::vector<KxDatabaseHandle*> handles;
  for (int t = 0; t < 2; ++t) handles.push_back(KxDatabaseHandleInit(m_db));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (KxDatabaseHandle* h : handles)
    readers.emplace_back([&, h] {
      TestUrl url("http://shop.example/docs/b");
      while (!done.load()) wrong += LookupOn(h, url, kAll).categories != expected.categories;
    });
  KxDatabase* second = KxDatabaseInit("master.db", nullptr);
  KxDatabase* third = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, second);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(0, KxDatabaseLoadAndSwitchDatabase(m_db, second));  // the update moves along
  std::atomic<int> installed{-1};
  std::thread install([&] { installed = KxDatabaseUseRTU(second, "u2.rtu"); });
  EXPECT_EQ(0, KxDatabaseLoadAndSwitchDatabase(second, third));
  install.join();
  EXPECT_EQ(0, installed.load());
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
  for (KxDatabaseHandle* h : handles) EXPECT_EQ(third, KxDatabaseHandleGetDatabase(h));
  for (KxDatabaseHandle* h : handles) KxDatabaseHandleDestroy(h);
  KxDatabaseDestroy(second);
  KxDatabaseDestroy(m_db);
  m_db = third;
}

// Which lookups resolve their host (each name once per lookup), the address
// they then use and the counters they tick (a pass dropped for a resolution
// ticks none).
TEST_F(LookupTest, NameResolutionByTheDnsMode) {
  TableResolver resolver;
  resolver.Add("named.example", kPublic);
  resolver.Add("pub.example", kPublic);
  WriteLookupUpdate("u1.rtu", 5021);
  KxCategorizationEngineSetURLStatLevel(KX_SC_URL_STAT_MAIN_DB | KX_SC_URL_STAT_RTU);
  KxCEStatistics* stats = KxCategorizationEngineGetStat();
  ASSERT_NE(nullptr, stats);
  constexpr uint32_t kAuto = KX_LKUP_CTRL_ENABLE_AUTO_DNS, kAlways = KX_LKUP_CTRL_ENABLE_DNS_ALWAYS;
  struct Case {
    const char* url;
    uint32_t ip, options;
    bool update;
    Cats expected;
    int resolutions;
    uint32_t dbTicks, updateTicks;
    uint32_t chains = 1;  // runs of the chain that count: the embedded URL's is a second
  } cases[] = {
      {"http://named.example/", 0, kAuto, false, {{51, 0}}, 1, 1, 0},
      {"http://named.example/", 0, 0, false, {{153, 0}}, 0, 0, 0},
      {"http://named.example/", kOtherPublic, kAuto, false, {{153, 0}}, 0, 1, 0},
      {"http://named.example/", kOtherPublic, kAlways, false, {{51, 0}}, 1, 1, 0},
      {"http://dead.example/", 0, kAuto, false, {{152, 6}}, 1, 1, 0},
      {"http://pub.example/", 0, kAlways, false, {{50, 0}}, 0, 0, 0},
      {"http://93.1.1.1/", 0, kAuto, false, {{51, 0}}, 0, 1, 0},
      // The embedded URL's host is resolved for its own lookup.
      {"http://translate.example/?u=http://named.example/", 0, kAll | kAuto, false, {{51, 0}}, 1, 1, 0, 2},
      {"http://named.example/", 0, kAuto | KX_LKUP_CTRL_ENABLE_RTU, true, {{51, 0}}, 1, 1, 1},
      {"http://dead.example/", 0, kAuto | KX_LKUP_CTRL_ENABLE_RTU, true, {{152, 6}}, 1, 0, 1},
      {"http://named.example/", 0, kAlways | KX_LKUP_CTRL_ENABLE_RTU, true, {{51, 0}}, 1, 1, 1},
  };
  bool installed = false;  // the update cases come last
  for (const Case& c : cases) {
    if (c.update && !installed) {
      ASSERT_EQ(0, KxDatabaseUseRTU(m_db, "u1.rtu"));
    }
    installed |= c.update;
    const std::string url = c.url, host = url.substr(url.rfind("//") + 2, url.rfind('/') - url.rfind("//") - 2);
    const int before = resolver.Calls(host);
    const uint32_t db = KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_DB_DNS_LKUP)->m_counter;
    const uint32_t update = KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_RTU_DNS_LKUP)->m_counter;
    const uint32_t chains = KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_DB)->m_counter;
    Found f = Lookup(c.url, c.options, c.ip);
    EXPECT_EQ(0, f.rc) << c.url;
    EXPECT_EQ(c.expected, f.categories) << c.url << " options " << c.options;
    EXPECT_EQ(c.resolutions, resolver.Calls(host) - before) << c.url << " options " << c.options;
    EXPECT_EQ(c.dbTicks, KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_DB_DNS_LKUP)->m_counter - db) << c.url;
    EXPECT_EQ(c.updateTicks, KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_RTU_DNS_LKUP)->m_counter - update)
        << c.url;
    EXPECT_EQ(c.chains, KxCEStatGetCounter(stats, KX_SC_COUNTER_URL_DB)->m_counter - chains) << c.url;
  }
}

// A lookup waiting for its resolver holds no lock: a database switch and
// lookups on other handles go on, and the waiting lookup is then answered
// from the database it is bound to by then.
TEST_F(LookupTest, ASlowResolverHoldsUpOnlyItsOwnLookup) {
  TableResolver resolver;
  resolver.Add("named.example", kPublic);
  resolver.Hold("named.example");
  KxDatabaseHandle* other = KxDatabaseHandleInit(m_db);
  ASSERT_NE(nullptr, other);
  Found slowFound;
  std::thread slow([&] {
    TestUrl url("http://named.example/");
    slowFound = LookupOn(m_handle, url, KX_LKUP_CTRL_ENABLE_AUTO_DNS);
  });
  ASSERT_TRUE(resolver.WaitForWaiting("named.example"));
  KxDatabase* fresh = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, fresh);
  auto admin = std::async(std::launch::async, [&] {
    const int rc = KxDatabaseLoadAndSwitchDatabase(m_db, fresh);
    TestUrl url("http://shop.example/docs/a");
    return std::make_pair(rc, LookupOn(other, url, 0).categories);
  });
  const bool finished = admin.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  resolver.Release("named.example");
  slow.join();
  ASSERT_TRUE(finished) << "the switch or another handle's lookup waited for the held resolver";
  const auto [rc, categories] = admin.get();
  EXPECT_EQ(0, rc);
  EXPECT_EQ((Cats{{10, 0}}), categories);
  EXPECT_EQ(0, slowFound.rc);
  EXPECT_EQ((Cats{{51, 0}}), slowFound.categories);
  EXPECT_EQ(1, resolver.Calls("named.example"));
  EXPECT_EQ(fresh, KxDatabaseHandleGetDatabase(m_handle));
  KxDatabaseHandleDestroy(other);
  KxDatabaseDestroy(m_db);
  m_db = fresh;
}

// Handles count their lookups and hand them to the database's TPS counter
// in batches: none is lost when the handle goes or is switched away.
TEST_F(LookupTest, EveryLookupReachesTheTPSCounter) {
  KxCEStatCounter* tps = KxDatabaseGetStat(m_db)->m_counters[KX_SC_COUNTER_TPS];
  ASSERT_NE(nullptr, tps);
  ASSERT_GT(KxCategorizationEngineGetTPSWindowSize(), 100u);  // no window closes here
  const uint32_t before = tps->m_counter;
  KxDatabaseHandle* other = KxDatabaseHandleInit(m_db);
  TestUrl url("http://shop.example/docs");
  for (int i = 0; i < 40; ++i) LookupOn(other, url, kAll);
  KxDatabaseHandleDestroy(other);
  EXPECT_EQ(before + 40, tps->m_counter);

  for (int i = 0; i < 25; ++i) LookupOn(m_handle, url, kAll);
  KxDatabase* fresh = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, fresh);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(m_db, fresh));
  EXPECT_EQ(before + 65, tps->m_counter);  // the old object's, before it goes
  KxDatabaseDestroy(m_db);
  m_db = fresh;
}

TEST(LookupHelpersTest, PrivateAddressesAndMasking) {
  KxCEIPAddress a{};
  a.ipSize = 1;
  struct {
    uint32_t v4;
    uint16_t category;
  } v4[] = {{0, 152},           {0x0A000001u, 149}, {0xAC100001u, 149}, {0xAC200001u, 0},
            {0xC0A80101u, 149}, {0xC0A90101u, 0},   {0x5D010101u, 0}};
  for (const auto& c : v4) {
    a.ipAddress.u6_addr32[0] = c.v4;
    EXPECT_EQ(c.category, KxDatabaseCheckIPAddress(&a)) << std::hex << c.v4;
  }
  KxCEIPAddress six{};
  six.ipSize = 4;
  EXPECT_EQ(152, KxDatabaseCheckIPAddress(&six));
  six.ipAddress.u6_addr64[0] = 0xFD00000000000000ull;
  EXPECT_EQ(149, KxDatabaseCheckIPAddress(&six));
  six.ipAddress.u6_addr64[0] = 0xFE80000000000000ull;
  EXPECT_EQ(0, KxDatabaseCheckIPAddress(&six));
}

}  // namespace
