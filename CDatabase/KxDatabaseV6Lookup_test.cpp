// The address-first lookup over site records of the older layout, on small
// files written here: the address and site indexes are stand-ins in the
// function-table row of that layout, which has none of its own.
#include "KxDatabaseV6Lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxDbByteWriter.h"
#include "KxMasterDbBuilder.h"
#include "KxSiteIndexV7.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"
#include "KxTestLookupDb.h"

namespace {

using kxurldbtest::TestUrl;

struct SiteRecordFile {
  std::string name;
  std::vector<uint16_t> categories;
};
struct SiteRecordHost {
  std::string name;
  std::vector<uint16_t> categories;
  std::vector<SiteRecordFile> files;
};
struct SiteRecordProtocol {
  uint16_t protocol = 2;
  std::vector<SiteRecordHost> hosts;
  bool indexHosts = false;  // the site index lists the host names
};
struct SiteRecordAddress {
  uint32_t ipv4 = 0;
  std::vector<SiteRecordProtocol> protocols;
};

// Writes records with every resource length in the long compact form, so a
// length can be filled in once its body is written.
class SiteRecordWriter {
 public:
  explicit SiteRecordWriter(uint32_t base) : m_base(base) {}
  void Address(const SiteRecordAddress& a) {
    m_records[a.ipv4] = Here();
    m_out.Compact(uint32_t(a.protocols.size()));
    for (const SiteRecordProtocol& p : a.protocols) Protocol(p);
  }
  const std::string& Bytes() const { return m_out.Bytes(); }
  std::map<uint32_t, uint32_t> m_records;             // address -> record offset
  std::map<uint32_t, std::vector<uint32_t>> m_lists;  // offset after a host count -> name offsets

 private:
  uint32_t Here() const { return m_base + uint32_t(m_out.Size()); }
  size_t Open(uint16_t type) {
    m_out.U16(type);
    m_out.U8(0x80);
    size_t at = m_out.Size();
    m_out.U32(0);
    return at;
  }
  void Close(size_t at) {
    uint32_t n = uint32_t(m_out.Size() - at - 4);
    for (int i = 0; i < 4; ++i) m_out.Bytes()[at + i] = char(n >> (24 - 8 * i));
  }
  // Simple categories, one resource of another kind and one attribute.
  void Categories(const std::vector<uint16_t>& categories) {
    m_out.Compact(uint32_t(categories.size() + 1));
    for (uint16_t c : categories) {
      m_out.U16(KXDB_SIMPLE_CATEGORY);
      m_out.Compact(2);
      m_out.U16(c);
    }
    m_out.U16(KXDB_CATEGORY_INVALID);
    m_out.Compact(3);
    m_out.Raw("xyz", 3);
    m_out.Compact(1);
    m_out.U16(0x0A77);
    m_out.Compact(2);
    m_out.U16(7);
  }
  void Protocol(const SiteRecordProtocol& p) {
    size_t at = Open(p.protocol);
    m_out.Compact(uint32_t(p.hosts.size()));
    uint32_t key = Here();
    std::vector<uint32_t> names;
    for (const SiteRecordHost& h : p.hosts) {
      size_t host = Open(KXDB_RESOURCE_HOSTNAME);
      names.push_back(Here());
      m_out.String(h.name);
      Categories(h.categories);
      m_out.Compact(uint32_t(h.files.size()));
      for (const SiteRecordFile& f : h.files) {
        size_t file = Open(KXDB_RESOURCE_FILE);
        m_out.String(f.name);
        Categories(f.categories);
        Close(file);
      }
      Close(host);
    }
    if (p.indexHosts) m_lists[key] = names;
    Close(at);
  }
  uint32_t m_base;
  kxdbgen::KxDbByteWriter m_out;
};

// The stand-in indexes the row's finders answer from.
std::map<uint32_t, uint32_t> g_siteRecordAddresses;
struct SiteRecordIndexEntry {
  std::vector<uint32_t> offsets;
  KxSiteIndexEntry entry{};
};
std::map<uint32_t, SiteRecordIndexEntry> g_siteRecordEntries;

KX_ERROR_CODE SiteRecordIpFind(void*, uint32_t* site, const KxCEIPAddress* address) {
  auto it = address->ipSize == 1 ? g_siteRecordAddresses.find(address->ipAddress.u6_addr32[0])
                                 : g_siteRecordAddresses.end();
  *site = it != g_siteRecordAddresses.end() ? it->second : 0;
  return 0;
}

KxSiteIndexEntry* SiteRecordSiteFind(KxSiteIndex*, uint32_t offset) {
  auto it = g_siteRecordEntries.find(offset);
  return it != g_siteRecordEntries.end() ? &it->second.entry : nullptr;
}

constexpr uint32_t kSiteRecordBase = 42;  // header (28) and information section (14)

std::vector<SiteRecordHost> NumberedHosts(int n, uint16_t first) {
  std::vector<SiteRecordHost> hosts;
  for (int i = 0; i < n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "h%03d.example", i);
    hosts.push_back({name, {uint16_t(first + i)}, {}});
  }
  return hosts;
}

uint32_t Ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

struct SiteRecordAnswer {
  int rc = -9;
  std::vector<uint16_t> categories;
  std::vector<int32_t> reasons;
};

class SiteRecordTest : public kxurldbtest::EngineTest {
 protected:
  void SetUp() override {
    kxurldbtest::EngineTest::SetUp();
    m_savedRow = g_ddFunctions[0];
  }
  void TearDown() override {
    if (m_db) {
      m_db->Data()->m_ipIndex = nullptr;
      m_db->Data()->m_siteIndex = nullptr;
    }
    m_db.reset();
    g_ddFunctions[0] = m_savedRow;
    g_siteRecordAddresses.clear();
    g_siteRecordEntries.clear();
    kxurldbtest::EngineTest::TearDown();
  }
  // A file of the older layout (magic, directory, information section, the
  // records) and a handle over it.
  KxDatabaseHandle* Open(const std::vector<SiteRecordAddress>& addresses) {
    SiteRecordWriter records(kSiteRecordBase);
    for (const SiteRecordAddress& a : addresses) records.Address(a);
    kxdbgen::KxDbByteWriter file;
    file.U32(KXDB_MAGIC_NUMBER_V6);
    file.U32(20);
    file.U16(256);
    file.U32(28);
    file.U32(14);
    file.U16(400);
    file.U32(kSiteRecordBase);
    file.U32(uint32_t(records.Bytes().size()));
    file.U32(6001);
    file.U32(0);
    file.U16(2026);
    file.U16(12);
    file.U16(1);
    file.Raw(records.Bytes());
    kxdbgen::KxMasterDbBuilder::WriteFile("v6.db", file.Bytes(), false);
    m_db = std::make_unique<kxurldbtest::TestDatabaseHandle>("v6.db");
    EXPECT_TRUE(m_db->Ok());
    EXPECT_EQ(0u, m_db->Data()->m_functionsIndex);
    g_siteRecordAddresses = records.m_records;
    for (const auto& [key, names] : records.m_lists) {
      SiteRecordIndexEntry& e = g_siteRecordEntries[key];
      e.offsets = names;
      e.entry.m_offset = key;
      e.entry.m_numberOfEntries = uint32_t(names.size());
      e.entry.m_dbOffsets = e.offsets.data();
    }
    g_ddFunctions[0].m_ipIndexFind = SiteRecordIpFind;
    g_ddFunctions[0].m_siteIndexFind = SiteRecordSiteFind;
    m_db->Data()->m_ipIndex = &g_siteRecordAddresses;
    m_db->Data()->m_siteIndex = reinterpret_cast<KxSiteIndex*>(&g_siteRecordEntries);
    return m_db->Handle();
  }
  static SiteRecordAnswer Explicit(KxDatabaseHandle* h, const std::string& full, uint32_t ip, uint32_t capacity = 8) {
    TestUrl url(full, ip);
    KxCategoryEx categories[16];
    uint32_t count = 77;
    SiteRecordAnswer a;
    a.rc = KxDatabaseLookupExplicit(h, &url, categories, capacity, &count, 0);
    EXPECT_TRUE(url.Same()) << full;
    for (uint32_t i = 0; i < count && i < 16; ++i) {
      a.categories.push_back(categories[i].category);
      a.reasons.push_back(categories[i].reason);
    }
    return a;
  }
  std::unique_ptr<kxurldbtest::TestDatabaseHandle> m_db;
  KxDBDataFunctions m_savedRow{};
};

using Cats = std::vector<uint16_t>;

// Lists of 50 HTTP hosts go through the site index (without an entry only
// the first host is examined); 49, or another protocol, are scanned.
TEST_F(SiteRecordTest, FiftyHttpHostsAreHalvedFortyNineScanned) {
  SiteRecordProtocol http49{2, NumberedHosts(49, 1000), false};
  SiteRecordProtocol http50{2, NumberedHosts(50, 1000), false};
  SiteRecordProtocol indexed50{2, NumberedHosts(50, 1000), true};
  SiteRecordProtocol ftp50{1, NumberedHosts(50, 1000), false};
  KxDatabaseHandle* h = Open({{Ip(1, 0, 0, 1), {http49}},
                              {Ip(1, 0, 0, 2), {http50}},
                              {Ip(1, 0, 0, 3), {indexed50}},
                              {Ip(1, 0, 0, 4), {ftp50}}});
  ASSERT_NE(nullptr, h);
  struct {
    const char* url;
    uint32_t ip;
    Cats want;
  } cases[] = {
      {"http://h030.example/", Ip(1, 0, 0, 1), {1030}}, {"http://h048.example/", Ip(1, 0, 0, 1), {1048}},
      {"http://h030.example/", Ip(1, 0, 0, 2), {153}},  {"http://h000.example/", Ip(1, 0, 0, 2), {1000}},
      {"http://h030.example/", Ip(1, 0, 0, 3), {1030}}, {"http://h049.example/", Ip(1, 0, 0, 3), {1049}},
      {"http://h000.example/", Ip(1, 0, 0, 3), {1000}}, {"http://h0301.example/", Ip(1, 0, 0, 3), {153}},
      {"ftp://h030.example/", Ip(1, 0, 0, 4), {1030}},  {"http://h030.example/", Ip(1, 0, 0, 4), {153}},
  };
  for (const auto& c : cases) {
    SiteRecordAnswer a = Explicit(h, c.url, c.ip);
    EXPECT_EQ(0, a.rc) << c.url << " " << c.ip;
    EXPECT_EQ(c.want, a.categories) << c.url << " " << c.ip;
    EXPECT_EQ(std::vector<int32_t>(c.want.size(), KX_REASON_SITE_INDEX), a.reasons) << c.url;
  }
}

// A stored empty name matches any host, but an equal name met after it
// wins; through the site index too.
TEST_F(SiteRecordTest, ExactNameWinsOverTheEmptyName) {
  std::vector<SiteRecordHost> hosts = NumberedHosts(50, 1000);
  hosts.insert(hosts.begin(), SiteRecordHost{"", {7}, {}});
  KxDatabaseHandle* h = Open({{Ip(2, 0, 0, 1), {{2, {{"", {7}, {}}, {"shop.example", {8}, {}}}, false}}},
                              {Ip(2, 0, 0, 2), {{2, hosts, true}}}});
  ASSERT_NE(nullptr, h);
  struct {
    const char* url;
    uint32_t ip;
    Cats want;
  } cases[] = {{"http://shop.example/", Ip(2, 0, 0, 1), {8}},
               {"http://SHOP.example/", Ip(2, 0, 0, 1), {8}},
               {"http://other.example/", Ip(2, 0, 0, 1), {7}},
               {"http://h020.example/", Ip(2, 0, 0, 2), {1020}},
               {"http://nothing.example/", Ip(2, 0, 0, 2), {7}}};
  for (const auto& c : cases) {
    SiteRecordAnswer a = Explicit(h, c.url, c.ip);
    EXPECT_EQ(0, a.rc) << c.url;
    EXPECT_EQ(c.want, a.categories) << c.url;
  }
}

// Paths: the equal name or the longest stored prefix, else the host's list.
// Addresses: not in the index gives 153 (152 for the zero address) with
// reason 0; a private one 149; a record past the end a read error.
TEST_F(SiteRecordTest, PathsAndAddresses) {
  SiteRecordHost files{"files.example", {19}, {{"docs", {20}}, {"docs/b", {21}}, {"zz", {22}}}};
  KxDatabaseHandle* h = Open({{Ip(3, 0, 0, 1), {{1, {{"files.example", {30}, {}}}, false}, {2, {files}, false}}}});
  ASSERT_NE(nullptr, h);
  g_siteRecordAddresses[Ip(3, 0, 0, 9)] = 1u << 20;
  struct {
    const char* url;
    uint32_t ip;
    int rc;
    Cats want;
    int32_t reason;
  } cases[] = {
      {"http://files.example/docs/a.html", Ip(3, 0, 0, 1), 0, {20}, KX_REASON_SITE_INDEX},
      {"http://files.example/DOCS/b", Ip(3, 0, 0, 1), 0, {21}, KX_REASON_SITE_INDEX},
      {"http://files.example/doc", Ip(3, 0, 0, 1), 0, {19}, KX_REASON_SITE_INDEX},
      {"http://files.example/", Ip(3, 0, 0, 1), 0, {19}, KX_REASON_SITE_INDEX},
      {"ftp://files.example/docs", Ip(3, 0, 0, 1), 0, {30}, KX_REASON_SITE_INDEX},
      {"https://files.example/", Ip(3, 0, 0, 1), 0, {153}, KX_REASON_SITE_INDEX},
      {"http://files.example/", Ip(5, 6, 7, 8), 0, {153}, KX_REASON_SITE_INDEX},
      {"http://files.example/", 0, 0, {152}, KX_REASON_SITE_INDEX},
      {"http://files.example/", Ip(10, 1, 2, 3), 0, {149}, KX_REASON_CUSTOM_CATEGORIZATION},
      {"http://files.example/", Ip(3, 0, 0, 9), KX_ERROR_DB_POINTER_READ, {}, 0},
  };
  for (const auto& c : cases) {
    SiteRecordAnswer a = Explicit(h, c.url, c.ip);
    EXPECT_EQ(c.rc, a.rc) << c.url << " " << c.ip;
    EXPECT_EQ(c.want, a.categories) << c.url << " " << c.ip;
    if (!c.want.empty()) {
      EXPECT_EQ(c.reason, a.reasons[0]) << c.url;
    }
  }
}

// A list of more categories than the array holds adds none of them; the
// resource of another kind counts, since the number covers every resource.
TEST_F(SiteRecordTest, CategoryListLongerThanTheCapacityAddsNothing) {
  KxDatabaseHandle* h = Open({{Ip(4, 0, 0, 1), {{2, {{"many.example", {11, 12, 13}, {}}}, false}}}});
  ASSERT_NE(nullptr, h);
  SiteRecordAnswer small = Explicit(h, "http://many.example/", Ip(4, 0, 0, 1), 3);
  EXPECT_EQ(KX_ERROR_CATEGORY_LIST_ADD, small.rc);
  EXPECT_TRUE(small.categories.empty());
  EXPECT_TRUE(kxurldbtest::TraceCapture::Contains("Insufficient space in catList for found number of categories."));
  SiteRecordAnswer fits = Explicit(h, "http://many.example/", Ip(4, 0, 0, 1), 4);
  EXPECT_EQ(0, fits.rc);
  EXPECT_EQ(Cats({11, 12, 13}), fits.categories);
}

// The second lookup by the URL's own address replaces an uncategorised
// answer; the copy's full URL is sized from its parts, so a path longer
// than the caller's full URL is safe.
TEST_F(SiteRecordTest, SecondLookupByAddressReplacesTheAnswer) {
  KxDatabaseHandle* h = Open({{Ip(5, 0, 0, 1), {{2, {{"5.0.0.1", {40, 41}, {}}}, false}}}});
  ASSERT_NE(nullptr, h);
  const std::string longPath(5000, 'p');
  for (bool twice : {false, true}) {
    TestUrl url("name.example", longPath, "http://name.example/x", 2);
    (&url)->ipAddress.ipAddress.u6_addr32[0] = Ip(5, 0, 0, 1);
    KxCategoryEx categories[4];
    uint32_t count = 0, status = 0;
    KxDatabaseDataParams p{};
    p.m_data = m_db->Data();
    p.m_url = &url;
    p.m_categories = categories;
    p.m_maxCategories = 4;
    p.m_numberOfCategories = &count;
    p.m_performDoubleLookup = twice;
    p.m_statusBitMask = &status;
    EXPECT_EQ(0, KxDatabaseV6LookupNoLock(h, &p, 0));
    Cats got;
    for (uint32_t i = 0; i < count; ++i) got.push_back(categories[i].category);
    EXPECT_EQ(twice ? Cats({40, 41}) : Cats({153}), got);
  }
}

}  // namespace
