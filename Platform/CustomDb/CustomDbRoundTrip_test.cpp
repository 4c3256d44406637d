// The builder's files read back through the URL-database library's public
// interface: what goes in is what its lookups answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <liburldb.h>

#include <cstring>
#include <string>
#include <vector>

#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "TempCwd.h"

namespace {

// A lookup key whose url points into its own host and path strings. A copy's pointers still refer
// to the strings of the object it was copied from, so that object must outlive the copy's use.
struct Url {
  std::string host, path;
  KxUrl6_ url{};
  Url(std::string h, std::string p, int32_t protocol) : host(std::move(h)), path(std::move(p)) {
    // ipSize 1 goes with an IPv4 address in u6_addr32[0]; the IPv6 lookups below set 4. The
    // address stays zero unless a test fills it in.
    url.ipAddress.ipSize = 1;
    url.protocol = protocol;
    url.pHostname = host.data();
    url.hostnameLen = static_cast<uint32_t>(host.size());
    url.pFilename = path.data();
    url.filenameLen = static_cast<uint32_t>(path.size());
  }
};

// Expects a return of 0 even when nothing matches; a miss shows as an empty list.
std::vector<uint16_t> Lookup(KxCustomDb_* db, Url u) {
  KxCategoryEx_t list[8] = {};
  uint32_t count = 0;
  EXPECT_EQ(0, KxCustomDbLookup(db, &u.url, list, 8, &count));
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(list[i].category);
  return out;
}

CustomDBBuilder::IPv6Words RoundTripV6(const char* text) {
  CustomDBBuilder::IPv6Words w;
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  std::memcpy(w.data(), &a, sizeof a);
  return w;
}

TEST(CustomDbRoundTrip, LookupsAnswerWhatWasBuilt) {
  kxtest::TempCwd cwd;
  kxtest::FakeClock clock(1700000000);
  CustomDBBuilder b("custom.db", false, "", "");
  b.AddCategory(1900, "en-US", "Shops", "Online shops", 0);
  b.AddCategory(1900, "de-DE", "L\xC3\xA4" "den", "Geschäfte", 0);
  b.AddCategory(1901, "en", "Files", "", 1900);
  b.AddURL("http://shop.example/", {1900});
  b.AddURL("https://shop.example/a/b", {1901});
  // Numbers 1902 to 1905 have no AddCategory call: URLs and ranges may use categories the file
  // does not describe.
  b.AddURL("ftp://files.example/pub", {1902});
  // "%2" is followed by a byte that is no hex digit, so it is no escape, and the percent sign must
  // survive the trip as itself.
  b.AddURL("http://shop.example/Odd+Path%2\xC3\xA9", {1903});
  b.AddIPv4Range(htonl(0xC0000200), htonl(0xC00002FF), {1904});
  b.AddIPv6Range(RoundTripV6("2001:db8::"), RoundTripV6("2001:db8::ffff"), {1905});
  ASSERT_EQ(CustomDBBuilder::kBuildOk, b.BuildDatabase());

  KxCustomDb_* db = KxCustomDbInit("custom.db");
  ASSERT_NE(nullptr, db);
  ASSERT_EQ(0, KxCustomDbLoad(db));
  SwapCustomIPMaps();
  uint32_t id = 0;
  EXPECT_EQ(0, KxCustomDbGetId(db, &id));
  // The database identifier is the build time, here the fake clock's.
  EXPECT_EQ(1700000000u, id);

  EXPECT_EQ((std::vector<uint16_t>{1900}), Lookup(db, Url("shop.example", "", 2)));
  // The host matches as a subdomain of shop.example, and the empty HTTP path covers "a/b"; the
  // HTTPS entry for that path does not count.
  EXPECT_EQ((std::vector<uint16_t>{1900}), Lookup(db, Url("www.shop.example", "a/b", 2)));
  EXPECT_EQ((std::vector<uint16_t>{1901}), Lookup(db, Url("shop.example", "a/b/c.html", 130)));
  // The stored path is a prefix of what it matches, so "a" is too short for "a/b".
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(db, Url("shop.example", "a", 130)));
  EXPECT_EQ((std::vector<uint16_t>{1902}), Lookup(db, Url("files.example", "pub/x", 1)));
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(db, Url("files.example", "pub/x", 2)));
  // The stored path comes back unescaped and lower-cased, as the lookup's own
  // path is normalised.
  EXPECT_EQ((std::vector<uint16_t>{1903}), Lookup(db, Url("shop.example", "odd+path%2\xC3\xA9/x", 2)));

  // The host is in no entry, so an answer can come just from the address.
  Url v4("unlisted.example", "", 2);
  // Lookups take the address in host order, whereas AddIPv4Range was given network order.
  v4.url.ipAddress.ipAddress.u6_addr32[0] = 0xC0000207;
  EXPECT_EQ((std::vector<uint16_t>{1904}), Lookup(db, v4));
  Url v6("unlisted.example", "", 2);
  v6.url.ipAddress.ipSize = 4;
  v6.url.ipAddress.ipAddress.u6_addr64[0] = 0x20010db800000000ull;
  v6.url.ipAddress.ipAddress.u6_addr64[1] = 0x42;
  EXPECT_EQ((std::vector<uint16_t>{1905}), Lookup(db, v6));
  // One past the range's last address, which ends in ffff.
  v6.url.ipAddress.ipAddress.u6_addr64[1] = 0x10000;
  EXPECT_EQ((std::vector<uint16_t>{}), Lookup(db, v6));

  // The entry belongs to db, so it is read before KxCustomDbDestroy.
  const KxCategoryEntry_* shops = KxCategoryListFindCatEntry(&db->m_categories, 1900);
  ASSERT_NE(nullptr, shops);
  ASSERT_EQ(2, shops->m_numberOfDescriptions);
  EXPECT_STREQ("Shops", shops->m_descriptions[0].m_name);
  EXPECT_STREQ("Online shops", shops->m_descriptions[0].m_description);
  EXPECT_EQ(1, shops->m_descriptions[1].m_languageID);
  EXPECT_STREQ("L\xC3\xA4" "den", shops->m_descriptions[1].m_name);
  EXPECT_EQ(1900, KxCategoryListFindCatEntry(&db->m_categories, 1901)->m_parentCategory);
  KxCustomDbDestroy(db);
}

}  // namespace
