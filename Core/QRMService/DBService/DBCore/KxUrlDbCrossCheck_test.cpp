// One generated master database, plain and enciphered with the default key,
// looked up by the filtering service's reader and by liburldb (through its
// public header only): both give the same categories where their rules
// agree (exact hosts, parent domains, path prefixes, single addresses), and
// find a safe-search engine under the same address.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KxCategorySections.h"
#include "KxDatabaseForTests.h"
#include "KxEncryptionKey.h"
#include "KxSafeSearchSection.h"
#include "KxUrl.h"
#include "TempCwd.h"
#include "liburldb.h"

using namespace kxdbtest;

namespace {

// The first octet sits in the most significant byte. UrlDb passes this number on as it is, while
// ServiceReader spells it out as dotted text.
constexpr std::uint32_t kAddress = 0x5D010107u;  // 93.1.1.7

// Category records 1 to `last`, each with a priority.
void AddCrossCategories(kxdbgen::KxMasterDbBuilder& b, std::uint16_t last) {
  std::vector<kxdbgen::CategoryEntry> entries;
  std::vector<kxdbgen::CategoryPriority> priorities;
  // `last` must stay below 65535: the counter has 16 bits and would wrap to 0 before it could pass
  // that value.
  for (std::uint16_t n = 1; n <= last; ++n) {
    entries.push_back({n, 0, 1025, {{0, "Category " + std::to_string(n), ""}}});
    priorities.push_back({n, 10});
  }
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection(entries));
  b.AddSection(294, kxdbgen::EncodeCategoryPrioritiesSection(priorities));
}

void BuildCrossDb(const std::string& path, bool encrypt) {
  kxdbgen::KxMasterDbBuilder b = DatedDb(7001);
  // Each site has category numbers of its own, so a number in a result tells which site answered
  // and, for files.example, which path.
  b.AddSite(SimpleSite({"www.alpha.example"}, {}, {11}));
  b.AddSite(SimpleSite({}, {"beta.example"}, {12, 13}));
  kxdbgen::Site files = SimpleSite({"files.example"}, {}, {10});
  // The prefixes are nested, so /a/b/c/d.html lies under all three, /a/x only under the first and
  // /zz under none.
  files.protocols[0].filenames = {{"a", {21}}, {"a/b", {22}}, {"a/b/c", {23, 24}}};
  b.AddSite(files);
  // With neither host nor domain, this site can be found only through its address.
  kxdbgen::Site address = SimpleSite({}, {}, {31});
  address.ipv4 = {kAddress};
  b.AddSite(address);
  AddCrossCategories(b, 153);
  b.Write(path, encrypt);
}

struct Case {
  std::string url;
  std::uint32_t address;  // 0: none
};

// A case's position becomes part of the result numbers. Both readers work it out from the
// element's address relative to data(), so they must walk this one static vector by reference, not
// a copy.
const std::vector<Case>& Cases() {
  // The near misses count as much as the hits: alpha.example lacks the www of the exact host, and
  // /A/B differs from a stored prefix only in case.
  static const std::vector<Case> cases = {
      {"http://www.alpha.example/", 0},       {"http://x.y.beta.example/index.html", 0},
      {"http://beta.example/", 0},            {"http://files.example/a/b/c/d.html", 0},
      {"http://files.example/a/x", 0},        {"http://files.example/zz", 0},
      {"http://files.example/A/B", 0},        {"http://unknown.example/", kAddress},
      {"http://nothing.example/", 0},         {"http://alpha.example/", 0},
  };
  return cases;
}

// Loads the file with the service's loader, looks up each case and returns case index * 1000 +
// category, so category 12 on the case at index 1 gives 1012. Categories must stay below 1000 to
// keep the cases apart. A failed load is reported as a test failure and gives an empty set.
std::set<int> ServiceReader(const std::string& file, bool encrypted) {
  KxDBSaver saver;
  Loaded loaded = LoadDb(file, saver, encrypted);
  EXPECT_TRUE(loaded.db) << std::hex << loaded.code;
  std::set<int> all;
  if (!loaded.db) return all;
  for (const Case& c : Cases()) {
    KxUrl url(c.url);
    // The dotted text is built from the top byte down: 0x5D010107 gives 93, 1, 1 and 7.
    if (c.address != 0)
      url.setIpAddress(KxInetAddress(std::to_string(c.address >> 24) + "." + std::to_string((c.address >> 16) & 255) +
                                     "." + std::to_string((c.address >> 8) & 255) + "." +
                                     std::to_string(c.address & 255)));
    KxCategoryListType cats;
    KxAttributeListType attrs;
    loaded.db->Find(url, cats, attrs);
    for (auto n : cats) all.insert(int(&c - Cases().data()) * 1000 + int(n));
  }
  return all;
}

// Makes the same lookups through liburldb and numbers the results as ServiceReader does, so the
// two sets compare directly. The engine must already be initialised, which the fixture's SetUp
// does.
std::set<int> UrlDb(const std::string& file) {
  std::set<int> all;
  struct KxDatabase_* db = KxDatabaseInit(file.c_str(), nullptr);
  EXPECT_NE(nullptr, db);
  if (db == nullptr) return all;
  EXPECT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, db));
  struct KxDatabaseHandle_* handle = KxDatabaseHandleInit(db);
  EXPECT_NE(nullptr, handle);
  for (const Case& c : Cases()) {
    std::string full = c.url, rest = full.substr(7);
    std::string host = rest.substr(0, rest.find('/')), path = rest.substr(rest.find('/') + 1);
    // Zeroing leaves the length fields at 0 here. The pointers set below refer to the local
    // strings, which must outlive the lookup.
    KxUrl6_ url{};
    url.ipAddress.ipSize = 1;
    url.ipAddress.ipAddress.u6_addr32[0] = c.address;
    url.protocol = 2;
    url.pHostname = host.data();
    url.pFilename = path.data();
    url.pFullUrl = full.data();
    KxCategoryEx_t cats[16];
    KxSafeSearchItem_t ss[1];
    uint32_t status = 0;
    int32_t n = 0, nss = 0, begin = 0, length = 0;
    EXPECT_EQ(0, KxDatabaseLookup6WithOptions(handle, &url, 0, &status, cats, 16, &n, ss, 1, &nss, &length, &begin));
    // The uncategorised number is dropped, so a URL that gets only that answer adds nothing to the
    // set. ServiceReader has no such filter.
    for (int32_t i = 0; i < n; ++i)
      if (cats[i].category != KX_UNCATEGORIZED_CATEGORY_NUMBER)
        all.insert(int(&c - Cases().data()) * 1000 + cats[i].category);
  }
  // The handle was made from `db`, so it goes first, and the engine's current database is cleared
  // before `db` itself is destroyed.
  KxDatabaseHandleDestroy(handle);
  KxCategorizationEngineSetCurrentDatabase(nullptr);
  KxDatabaseDestroy(db);
  return all;
}

// Each run gets an engine of its own: the engine fixes its encryption
// setting at the first load.
class UrlDbCrossCheckTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    KxCategorizationEngineInitParams_ p{};
    if (GetParam()) {
      KxEncryptionKey key;
      // The cipher is set up only for the enciphered run and ahead of the engine. If an ASSERT
      // fails here, gtest skips the test body.
      ASSERT_EQ(0, KxEncryptedFileInitCipher(key.GetKey(), static_cast<uint32_t>(key.GetLength())));
    }
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  }
  void TearDown() override { KxCategorizationEngineDestroy(); }
  // The tests write and open their databases under bare names such as cross.db, relative to the
  // working directory. Being declared first, this member is destroyed after `agents`.
  kxtest::TempCwd cwd;
  Agents agents;
};

TEST_P(UrlDbCrossCheckTest, BothReadersGiveTheSameCategories) {
  const bool encrypted = GetParam();
  BuildCrossDb("cross.db", encrypted);
  const std::set<int> service = ServiceReader("cross.db", encrypted);
  const std::set<int> urldb = UrlDb("cross.db");
  // Two empty sets would also be equal, so the comparison below proves something only if the
  // service found at least one category.
  EXPECT_FALSE(service.empty());
  EXPECT_EQ(service, urldb);
}

// The safe-search section's IPv4 addresses as the generator writes them:
// both readers find the engine under the same address, not its mirror.
TEST_P(UrlDbCrossCheckTest, BothReadersReadSafeSearchAddressesAlike) {
  const bool encrypted = GetParam();
  constexpr std::uint32_t kEngineAddress = 0x5D010108u;  // 93.1.1.8
  kxdbgen::KxMasterDbBuilder b = DatedDb(7001);
  b.AddSite(SimpleSite({"engine.example"}, {}, {165}));  // the safe-search category
  AddCrossCategories(b, 165);
  kxdbgen::SafeSearchSection ss;
  // Id 7 ties the key and value to the address in the next line, and is what both readers must
  // return.
  ss.pairs = {{7, "safe", "on"}};
  ss.ipv4 = {{7, {kEngineAddress}}};
  b.AddSection(309, kxdbgen::EncodeSafeSearchSection(ss, true));
  b.Write("ss.db", encrypted);

  KxDBSaver saver;
  Loaded loaded = LoadDb("ss.db", saver, encrypted);
  ASSERT_TRUE(loaded.db) << std::hex << loaded.code;
  KxSafeSearch::IpMap_t ipMap;
  KxSafeSearch::DomainMap_t domainMap;
  KxSafeSearch::KeyMap_t keyMap;
  // Nothing was handed over directly: the loaded section is expected to show up in the policy
  // agent's safe-search configuration.
  agents.policy.GetSafeSearch().GetConfig(ipMap, domainMap, keyMap);
  ASSERT_EQ(1u, ipMap.size());
  EXPECT_EQ("93.1.1.8", ipMap.begin()->first.ToString());
  EXPECT_EQ(7u, ipMap.begin()->second);

  struct KxDatabase_* db = KxDatabaseInit("ss.db", nullptr);
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, db));
  struct KxDatabaseHandle_* handle = KxDatabaseHandleInit(db);
  ASSERT_NE(nullptr, handle);
  std::string host = "engine.example", path, full = "http://engine.example/";
  KxUrl6_ url{};
  url.ipAddress.ipSize = 1;
  url.ipAddress.ipAddress.u6_addr32[0] = kEngineAddress;
  url.protocol = 2;
  url.pHostname = host.data();
  url.hostnameLen = std::uint32_t(host.size());
  url.pFilename = path.data();
  url.pFullUrl = full.data();
  url.fullurlLen = std::uint32_t(full.size());
  KxCategoryEx_t cats[4];
  // There is room for four items although one is expected, so a surplus match would show in
  // `found`.
  KxSafeSearchItem_t items[4];
  uint32_t status = 0;
  int32_t n = 0, found = 0, begin = 0, length = 0;
  // Safe search is requested through the option flag; UrlDb passes 0 in its place.
  EXPECT_EQ(0, KxDatabaseLookup6WithOptions(handle, &url, KX_LKUP_CTRL_ENABLE_SAFESEARCH, &status, cats, 4, &n, items,
                                            4, &found, &length, &begin));
  ASSERT_EQ(1, found);
  EXPECT_EQ(7, items[0].safeSearchId);
  KxDatabaseHandleDestroy(handle);
  KxCategorizationEngineSetCurrentDatabase(nullptr);
  KxDatabaseDestroy(db);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, UrlDbCrossCheckTest, ::testing::Bool());

}  // namespace
