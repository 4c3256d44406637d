/*
 * Exercises the custom database through real files: a JSON description fills a builder, the
 * builder's bytes are written to the working directory, as they are or damaged in a chosen way,
 * and the result is loaded and queried. The fixture holds one database, which the next load
 * replaces. Address ranges live outside that object, since their lookups take no database: a load
 * prepares them and SwapCustomIPMaps publishes them, so a test swaps before it queries ranges.
 */
#include "KxCustomDb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "IPRanges/CustomDBIPMap.h"
#include "KxCEIPAddress.h"
#include "KxCustomDbVariant.h"
#include "KxMasterDbDescription.h"
#include "KxTestEngine.h"
#include "KxUtilities.h"

namespace {

using kxdbgen::CustomDbVariant;

// The URL as a lookup has it after normalising: host and path texts, the
// host's address when it is numeric, else `address`.
struct Url {
  std::string host, path;
  // Holds raw pointers into host and path. A copied Url would still point at the strings of its
  // source, so pass it by reference and keep it alive for the whole lookup.
  KxUrl6 url{};
  Url(std::string h, std::string p, int32_t protocol = KXDB_PROTOCOL_HTTP, const char* address = nullptr)
      : host(std::move(h)), path(std::move(p)) {
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, protocol);
    // A given address wins over the host text, so a named host can be looked up as if it had been
    // resolved to that address.
    const std::string numeric = address != nullptr ? address : host;
    // A nonzero result means the text is no numeric address; the URL then gets the one-word
    // address 0, which lies in none of the ranges below.
    if (CheckForNumeric6(numeric.c_str(), uint32_t(numeric.size()), &url.ipAddress) != 0) {
      const uint32_t zero = 0;
      KxCEIPAddressInit(&url.ipAddress, 1, &zero, KX_HOST_BYTE_ORDER);
    }
    url.pHostname = host.data();
    url.pFilename = path.data();
    KxUrlInitInternal(&url);
  }
};

class CustomDbTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxCustomDbDestroy(m_db);
    kxurldbtest::EngineTest::TearDown();
  }
  // Writes the description's file (as the variant has it) and loads it.
  KX_ERROR_CODE Load(const std::string& json, CustomDbVariant variant = CustomDbVariant::kGood) {
    // The fixed time becomes the file's id, which is why the tests can expect 1700000000 in
    // m_info.m_id.
    kxtest::FakeClock clock(1700000000);
    CustomDBBuilder b("unused", false, "", "");
    kxdbgen::LoadCustomDbDescription(json, b);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before LoadFile opens it.
    std::ofstream("custom.db", std::ios::binary) << kxdbgen::ComposeCustomDbVariant(b, variant);
    return LoadFile("custom.db");
  }
  // Replaces the fixture's database and returns the load's own code. After a failed load m_db
  // still points to the object, which the next call or TearDown destroys.
  KX_ERROR_CODE LoadFile(const std::string& path) {
    KxCustomDbDestroy(m_db);
    m_db = KxCustomDbInit(path.c_str());
    EXPECT_NE(nullptr, m_db);
    return KxCustomDbLoad(m_db);
  }
  // Returns the categories in the order reported. The list has eight slots, so max must not exceed
  // 8.
  std::vector<uint16_t> Lookup(const Url& u, uint32_t max = 8) {
    KxCategoryEx list[8] = {};
    // Starts nonzero so that a lookup without a match has to write the 0 itself.
    uint32_t count = 99;
    EXPECT_EQ(0, KxCustomDbLookup(m_db, const_cast<KxUrl6*>(&u.url), list, max, &count));
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(KX_REASON_CUSTOM_CATEGORIZATION, list[i].reason);
      out.push_back(list[i].category);
    }
    return out;
  }
  KxCustomDb* m_db = nullptr;
};

// One host appears under three protocols, with nested paths under HTTP, so a wrong protocol or
// prefix shows as a different id. The IPv4 range lists 1910 before 5, yet lookups report 5 first.
const char* kHosts = R"({"customDb": {
  "categories": [{"id": 1900, "name": "Shops"}],
  "urls": [{"url": "http://shop.example/", "categories": [1900]},
           {"url": "http://shop.example/a", "categories": [1901]},
           {"url": "http://shop.example/a/b", "categories": [1902]},
           {"url": "http://shop.example/c", "categories": [1903]},
           {"url": "http://paths.example/a", "categories": [1904]},
           {"url": "https://shop.example/", "categories": [1905]},
           {"url": "ftp://shop.example/", "categories": [1906]},
           {"url": "http://2.7/", "categories": [1907]},
           {"url": "http://mixed.example/", "categories": [5, 1900, 5, 7]}],
  "ipv4": [{"first": "192.0.2.0", "last": "192.0.2.255", "categories": [1910, 5]}],
  "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ffff", "categories": [1911]}]
}})";

TEST_F(CustomDbTest, HostsPathsAndProtocols) {
  ASSERT_EQ(0, Load(kHosts));
  SwapCustomIPMaps();
  EXPECT_EQ(1700000000u, m_db->m_info.m_id);
  ASSERT_NE(nullptr, KxCategoryListFindCatEntry(&m_db->m_categories, 1900));

  // The longest listed prefix of the path, else the whole-host entry.
  EXPECT_EQ((std::vector<uint16_t>{1902}), Lookup(Url("shop.example", "a/b/c")));
  // Path "a/x" matches the entry "a" but not "a/b", so it gets 1901.
  EXPECT_EQ((std::vector<uint16_t>{1901}), Lookup(Url("shop.example", "a/x")));
  EXPECT_EQ((std::vector<uint16_t>{1900}), Lookup(Url("shop.example", "b")));
  EXPECT_EQ((std::vector<uint16_t>{1900}), Lookup(Url("shop.example", "")));
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(Url("paths.example", "b")));  // no whole-host entry
  // Two more labels in front are dropped.
  EXPECT_EQ((std::vector<uint16_t>{1900}), Lookup(Url("www.eu.shop.example", "")));
  // Names are hashed as stored: another letter case finds another bucket.
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(Url("www.SHOP.example", "")));
  // Labels are dropped from the queried name, so the parent of a listed host matches nothing.
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(Url("example", "")));
  // A numeric host is tried once: 192.0.2.7 is not shortened to "2.7".
  EXPECT_EQ((std::vector<uint16_t>{5, 1910}), Lookup(Url("192.0.2.7", "")));
  // This host is not numeric, so dropping "x" is allowed and leaves the listed "2.7".
  EXPECT_EQ((std::vector<uint16_t>{1907}), Lookup(Url("x.2.7", "")));

  // The HTTPS entry covers the whole host; the HTTP entry for path "a" does not leak into it.
  EXPECT_EQ((std::vector<uint16_t>{1905}), Lookup(Url("shop.example", "a", KXDB_PROTOCOL_HTTPS)));
  EXPECT_EQ((std::vector<uint16_t>{1906}), Lookup(Url("shop.example", "a", KXDB_PROTOCOL_FTP)));
  // Another protocol: no host categories, the address's still.
  EXPECT_EQ((std::vector<uint16_t>{5, 1910}), Lookup(Url("shop.example", "", KXDB_PROTOCOL_GOPHER, "192.0.2.9")));
  EXPECT_EQ((std::vector<uint16_t>{1911}), Lookup(Url("shop.example", "", KXDB_PROTOCOL_GOPHER, "2001:db8::1")));

  // Custom categories are appended as they are; smaller ones once.
  EXPECT_EQ((std::vector<uint16_t>{5, 1900, 7, 1910}), Lookup(Url("mixed.example", "", 2, "192.0.2.1")));
  // With room for two, the same result is cut to its first two and the call still succeeds. Uncut,
  // the entry's 5, 1900, 5, 7 and the range's 5, 1910 give 5, 1900, 7, 1910, because the repeated
  // 5s fall out.
  EXPECT_EQ((std::vector<uint16_t>{5, 1900}), Lookup(Url("mixed.example", "", 2, "192.0.2.1"), 2));

  KxCategoryEx list[1];
  uint32_t count = 0;
  Url a("a", "");
  // No room at all is a parameter error, unlike the short list above.
  EXPECT_EQ(KX_ERROR_INVALID_PARAMETER, KxCustomDbLookup(m_db, &a.url, list, 0, &count));
  EXPECT_EQ(KX_ERROR_NULL_POINTER, KxCustomDbLookup(m_db, nullptr, list, 1, &count));
}

TEST_F(CustomDbTest, FileFaults) {
  kxtest::FakeClock clock(1700000000);
  CustomDBBuilder b("unused", false, "", "");
  kxdbgen::LoadCustomDbDescription(kHosts, b);
  const std::string good = b.Compose();
  // Bypasses Load so that bytes can be altered after they were composed.
  auto loadBytes = [&](std::string bytes) {
    std::ofstream("bytes.db", std::ios::binary) << bytes;
    return LoadFile("bytes.db");
  };
  std::string magic = good;
  magic[3] = 0x09;
  EXPECT_EQ(KX_ERROR_FILE_FORMAT, loadBytes(magic));
  std::string changed = good;
  // A single flipped bit behind the magic number is reported as a checksum error, not as a format
  // error.
  changed[20] ^= 1;
  EXPECT_EQ(KX_ERROR_CRC, loadBytes(changed));
  // Creating the object for an absent file succeeds; the error comes from the load.
  EXPECT_EQ(KX_ERROR_OPEN_FILE, LoadFile("missing.db"));

  // Counts beyond the bytes left fail as short reads.
  EXPECT_EQ(KX_ERROR_READ_FILE, Load(kHosts, CustomDbVariant::kCategoryCountPastEnd));
  EXPECT_EQ(KX_ERROR_READ_FILE, Load(kHosts, CustomDbVariant::kFilenameCountPastEnd));

  uint32_t id = 42;
  // An absent file counts as success and leaves the id untouched, so a caller must set its default
  // beforehand.
  EXPECT_EQ(0, KxCustomDbGetFileId("missing.db", &id));
  EXPECT_EQ(42u, id);
  std::ofstream("good.db", std::ios::binary) << good;
  EXPECT_EQ(0, KxCustomDbGetFileId("good.db", &id));
  EXPECT_EQ(1700000000u, id);
  EXPECT_EQ(KX_ERROR_NULL_POINTER, KxCustomDbGetFileId("good.db", nullptr));
}

TEST_F(CustomDbTest, AddressRanges) {
  // 2001:db8::1 as two 64-bit halves, the high one first.
  const uint64_t inside[2] = {0x20010db800000000ull, 1};
  uint16_t cats[4], n = 0;
  // Build version 1: the range bytes are there but not read.
  ASSERT_EQ(0, Load(kHosts, CustomDbVariant::kBuildVersion1));
  SwapCustomIPMaps();
  EXPECT_EQ(0, LookupCustomIPv4(0xC0000201, 4, &n, cats));
  EXPECT_EQ(0, LookupCustomIPv6(inside, 4, &n, cats));

  // No IPv4 ranges: the IPv6 ones are still read.
  const char* v6only = R"({"customDb": {"categories": [], "urls": [{"url": "http://a.example/", "categories": [1900]}],
    "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ffff", "categories": [1911]}]}})";
  ASSERT_EQ(0, Load(v6only));
  SwapCustomIPMaps();
  ASSERT_EQ(1, LookupCustomIPv6(inside, 4, &n, cats));
  EXPECT_EQ(1911, cats[0]);

  // A load that fails inside its ranges publishes none of them with the next.
  const char* other = R"({"customDb": {"categories": [], "urls": [{"url": "http://a.example/", "categories": [1900]}],
    "ipv4": [{"first": "10.0.0.0", "last": "10.0.0.255", "categories": [1920]}],
    "ipv6": [{"first": "2001:db8:9::", "last": "2001:db8:9::ff", "categories": [1921]}]}})";
  // The IPv4 range precedes the cut, so it has already been read when this load fails.
  EXPECT_EQ(KX_ERROR_READ_FILE, Load(other, CustomDbVariant::kCutInIPv6Range));
  ASSERT_EQ(0, Load(kHosts));
  SwapCustomIPMaps();
  EXPECT_EQ(0, LookupCustomIPv4(0x0A000001, 4, &n, cats));
  ASSERT_EQ(1, LookupCustomIPv4(0xC0000201, 4, &n, cats));
  EXPECT_EQ(2, n);
}

}  // namespace
