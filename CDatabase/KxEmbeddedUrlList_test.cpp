/*
 * Writes an embedded-URL section into a small database, loads it into m_list and checks which part
 * of kUrl comes out for a given address or host name. Rules() supplies a shared section that tests
 * use whole, alter or replace, while Load and Extract carry it through the library. An address
 * that maps to a rule is enough by itself; otherwise the host name decides. A test that loads more
 * than once destroys m_list in between, and TearDown destroys the last one.
 */
#include "KxEmbeddedUrlList.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "KxCEIPAddress.h"
#include "KxEmbeddedUrlSection.h"
#include "KxMasterDbBuilder.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"

namespace {

using kxdbgen::EmbeddedUrlSection;
using kxurldbtest::TestDatabaseHandle;

// No rule in Rules() has this number, so an address mapped to it is listed but leads to no rule.
constexpr uint32_t kNoRule = 0xFFFFFFFF;
// Rule 1 captures the inner URL at offsets 25 up to, not including, 47.
const std::string kUrl = "http://translate.test/?u=http://inner.test/page";

uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

KxCEIPAddress Ip4(const char* text) {
  uint32_t v = V4(text);
  KxCEIPAddress a{};
  KxCEIPAddressInit(&a, 1, &v, KX_HOST_BYTE_ORDER);
  return a;
}

KxCEIPAddress Ip6(const std::array<uint8_t, 16>& bytes) {
  KxCEIPAddress a{};
  a.ipSize = 4;
  // Each word takes four bytes, high byte first, so the first word of kV6 is 0x20010DB8.
  for (int i = 0; i < 4; ++i)
    a.ipAddress.u6_addr32[i] = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 |
                               uint32_t(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
  return a;
}

const std::array<uint8_t, 16> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

EmbeddedUrlSection Rules() {
  EmbeddedUrlSection s;
  // The third pattern is 4094 letters plus two parentheses, 4096 bytes; one byte more makes the
  // load fail with 82.
  s.rules = {{1, "^https?://translate\\.test/\\?u=(.*)$", 1},
             {2, "(x)", 2},  // one group, index 2: dropped
             {3, "(" + std::string(4094, 'a') + ")", 1},
             {4, "page()", 1}};  // the group always matches empty
  s.ipv4 = {{1, {V4("192.0.2.10")}}, {kNoRule, {V4("198.51.100.1")}}, {4, {V4("203.0.113.7")}}};
  s.descriptions = {"a description"};
  s.names = {{1, {"Trans.test"}}};
  s.ipv6 = {{1, {kV6}}};
  return s;
}

class EmbeddedUrlListTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxEmbeddedUrlListDestroy(&m_list);
    kxurldbtest::EngineTest::TearDown();
  }
  // Loads the list of a database holding `bytes` as section `id` (0: none).
  KX_ERROR_CODE Load(uint16_t id, const std::string& bytes) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    if (id != 0) b.AddSection(id, bytes);
    b.Write("db", false);
    // The handle goes out of scope on return, so later extraction has to work from what the load
    // put into m_list.
    TestDatabaseHandle h("db");
    EXPECT_TRUE(h.Ok());
    KxEmbeddedUrlListInit(&m_list);
    return KxEmbeddedUrlListLoad(&m_list, h.Handle());
  }
  int Extract(const KxCEIPAddress* ip, const std::string& host, std::string* found = nullptr) {
    // Seeded with 7 so that a failing call must itself write -1 to both offsets.
    int32_t start = 7, end = 7;
    int rc = KxEmbeddedUrlListExtract(&m_list, kUrl.c_str(), uint32_t(kUrl.size()), host.c_str(),
                                      uint32_t(host.size()), ip, &start, &end);
    if (rc != 0) {
      EXPECT_EQ(-1, start);
      EXPECT_EQ(-1, end);
    } else if (found != nullptr) {
      *found = kUrl.substr(size_t(start), size_t(end - start));
    }
    return rc;
  }

  KxEmbeddedUrlList m_list{};
};

TEST_F(EmbeddedUrlListTest, LoadsRulesAndMapsAndExtracts) {
  const std::string bytes = kxdbgen::EncodeEmbeddedUrlSection(Rules(), true);
  ASSERT_NE(std::string::npos, bytes.find(std::string{10, 2, 0, char(192)}));  // stored last octet first
  ASSERT_EQ(0, Load(308, bytes));
  EXPECT_EQ(1, m_list.m_loaded);
  // A dropped rule keeps its slot: the count stays 4 and just its m_patternBuf is null.
  ASSERT_EQ(4u, m_list.m_numberOfEmbeddedUrls);
  EXPECT_EQ(nullptr, m_list.m_embeddedUrls[1].m_patternBuf);  // the overflowing rule
  EXPECT_NE(nullptr, m_list.m_embeddedUrls[2].m_patternBuf);  // 4096 bytes
  EXPECT_EQ(3u, m_list.m_numberOfIPV4);
  EXPECT_EQ(1u, m_list.m_numberOfIPV6);

  std::string found;
  KxCEIPAddress a = Ip4("192.0.2.10");
  // The host name is not in the section, so rule 1 can be reached through the address alone.
  ASSERT_EQ(0, Extract(&a, "nomatch.test", &found));
  EXPECT_EQ("http://inner.test/page", found);
  KxCEIPAddress six = Ip6(kV6);
  ASSERT_EQ(0, Extract(&six, "", &found));
  EXPECT_EQ("http://inner.test/page", found);

  KxCEIPAddress none = Ip4("198.51.100.1");  // maps to no rule: the host name decides
  EXPECT_EQ(0, Extract(&none, "Trans.test"));
  EXPECT_EQ(-1, Extract(&none, "trans.test"));  // letter case counts
  EXPECT_EQ(-1, Extract(nullptr, "other.test"));
  // This address leads to rule 4, whose pattern matches kUrl but captures nothing; an empty
  // capture counts as no result.
  KxCEIPAddress empty = Ip4("203.0.113.7");
  EXPECT_EQ(-1, Extract(&empty, ""));
}

TEST_F(EmbeddedUrlListTest, SectionsAndBlocks) {
  // 276 has no IPv6 block; an empty IPv4 block still lets descriptions and
  // host names follow in place.
  EmbeddedUrlSection s = Rules();
  s.ipv4.clear();
  ASSERT_EQ(0, Load(276, kxdbgen::EncodeEmbeddedUrlSection(s, false)));
  EXPECT_EQ(0u, m_list.m_numberOfIPV6);
  EXPECT_EQ(0u, m_list.m_numberOfIPV4);
  EXPECT_EQ(1u, m_list.m_numberOfHostnames);
  EXPECT_EQ(0, Extract(nullptr, "Trans.test"));
  KxEmbeddedUrlListDestroy(&m_list);

  // Without a section the load reports 65 and leaves an empty list that can still be destroyed.
  EXPECT_EQ(65, Load(0, ""));
  EXPECT_EQ(0u, m_list.m_numberOfEmbeddedUrls);
  EXPECT_EQ(0, m_list.m_loaded);
  KxEmbeddedUrlListDestroy(&m_list);

  EmbeddedUrlSection tooLong;
  // One byte over the limit fails the whole load, unlike a bad group index, which costs that rule
  // alone.
  tooLong.rules = {{1, std::string(4097, 'a'), 0}};
  EXPECT_EQ(82, Load(308, kxdbgen::EncodeEmbeddedUrlSection(tooLong, true)));
  KxEmbeddedUrlListDestroy(&m_list);

  // Counts that the file cannot hold fail before they size anything.
  std::string huge = std::string("\x7f\xff\xff\xff", 4);
  // Read high byte first, the section claims 2147483647 entries and has no bytes after that count.
  EXPECT_EQ(44, Load(308, huge));
}

// Destroying the copy first shows that it frees nothing the source still needs for extraction.
TEST_F(EmbeddedUrlListTest, CopyHasItsOwnRulesAndDiesFirst) {
  ASSERT_EQ(0, Load(308, kxdbgen::EncodeEmbeddedUrlSection(Rules(), true)));
  KxEmbeddedUrlList copy{};
  ASSERT_EQ(0, KxEmbeddedUrlListCopy(&copy, &m_list));
  EXPECT_EQ(0, copy.m_original);
  EXPECT_EQ(m_list.m_version, copy.m_version);
  EXPECT_NE(m_list.m_embeddedUrls[0].m_patternBuf, copy.m_embeddedUrls[0].m_patternBuf);
  int32_t start = 0, end = 0;
  KxCEIPAddress a = Ip4("192.0.2.10");
  ASSERT_EQ(0, KxEmbeddedUrlListExtract(&copy, kUrl.c_str(), uint32_t(kUrl.size()), "", 0, &a, &start, &end));
  EXPECT_EQ("http://inner.test/page", kUrl.substr(size_t(start), size_t(end - start)));
  KxEmbeddedUrlListDestroy(&copy);
  std::string found;
  ASSERT_EQ(0, Extract(&a, "", &found));  // the source's maps survive the copy
  KxEmbeddedUrlList fresh{};
  KxEmbeddedUrlListInit(&fresh);
  // A newly initialised list gets a higher version than earlier ones, whereas a copy keeps the
  // version of its source.
  EXPECT_GT(fresh.m_version, m_list.m_version);
  KxEmbeddedUrlListDestroyRegexRegisters(&m_list);
  EXPECT_EQ(-1, Extract(&a, ""));  // rules without registers no longer extract
}

}  // namespace
