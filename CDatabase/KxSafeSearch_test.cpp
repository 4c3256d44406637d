/*
 * Tests the safe-search data end to end: a section is encoded, written into a small database file,
 * loaded through a handle and then queried. The fixture owns one data object, which its Load
 * helper empties and refills, so a test can load several times. Sample supplies the content that
 * most checks refer to, with repeated ids, an empty key and entries shared between ids. One test
 * fills the host-name tree directly, to force equal keys, and the last one feeds in large, invalid
 * and truncated sections.
 */
#include "KxSafeSearch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "KxCEIPAddress.h"
#include "KxMasterDbBuilder.h"
#include "KxMemory.h"
#include "KxSafeSearchSection.h"
#include "KxTestAddresses.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"
#include "KxUtilities.h"

namespace {

using kxdbgen::SafeSearchSection;
using kxurldbtest::Ip;
using kxurldbtest::Ip6Bytes;
using kxurldbtest::TestDatabaseHandle;

// Each oddity is used by a test: id 7 has two pairs, id 9 an empty key, an address and a host name
// belong to both ids, and id 9 has two name mappings that overlap in language 1.
SafeSearchSection Sample() {
  SafeSearchSection s;
  s.pairs = {{7, "safe", "active"}, {9, "", "strict"}, {7, "later", "ignored"}};
  s.ipv4 = {{7, {0x01020304}}, {9, {0x01020304, 0x0A000001}}};
  s.hostnames = {{7, {"search.example", "other.example"}}, {9, {"search.example"}}};
  s.names = {{7, {{0, "Engine"}}}, {9, {{1, "Maschine"}}}, {9, {{0, "Machine"}, {1, "second"}}}};
  s.ipv6 = {{9, {Ip6Bytes("2001:db8::1")}}};
  return s;
}

// Holds the data under test and wraps loading and matching, so that the tests can compare plain id
// vectors. m_data starts zeroed, which lets the teardown destroy it even if a test loads nothing.
class SafeSearchTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxSafeSearchDestroy(&m_data);
    kxurldbtest::EngineTest::TearDown();
  }
  // Section 0: none; otherwise the section id (281 or 309).
  KX_ERROR_CODE Load(int section, const std::string& bytes) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    if (section != 0) b.AddSection(static_cast<uint16_t>(section), bytes);
    b.Write("db", false);
    TestDatabaseHandle h("db");
    EXPECT_TRUE(h.Ok());
    // Frees what an earlier Load of the same test left, complete or partial. Init has to follow,
    // because Destroy leaves the tree roots dangling.
    KxSafeSearchDestroy(&m_data);
    KxSafeSearchInit(&m_data);
    return KxSafeSearchLoad(&m_data, h.Handle());
  }
  // Only section 309 is encoded with the IPv6 mappings; for 281 those of the sample are dropped.
  KX_ERROR_CODE Load(int section, const SafeSearchSection& s) {
    return Load(section, kxdbgen::EncodeSafeSearchSection(s, section == 309));
  }
  // `capacity` is what the matcher is told, while the buffer holds 8 either way. The count starts
  // at 99, so a matcher that did not set it would yield a vector of the wrong size.
  std::vector<uint16_t> Host(const char* name, uint32_t capacity = 8, int32_t* result = nullptr) {
    std::vector<uint16_t> ids(8, 0xEEEE);
    uint32_t count = 99;
    int32_t r = KxSafeSearchHostnameMatch(&m_data, name, uint32_t(std::strlen(name)), ids.data(), capacity, &count);
    if (result != nullptr) *result = r;
    ids.resize(count);
    return ids;
  }
  // The return value is not checked; no match shows up as an empty vector.
  std::vector<uint16_t> Address(const char* text) {
    KxCEIPAddress a = Ip(text);
    std::vector<uint16_t> ids(8);
    uint32_t count = 0;
    KxSafeSearchIPaddressMatch(&m_data, &a, ids.data(), 8, &count);
    ids.resize(count);
    return ids;
  }
  KxSafeSearchData m_data{};
};

TEST_F(SafeSearchTest, LoadsAndMatches) {
  ASSERT_EQ(0, Load(309, Sample()));
  // Addresses are stored least significant byte first.
  EXPECT_EQ((std::vector<uint16_t>{7, 9}), Address("1.2.3.4"));
  // The same bytes in reverse must find nothing, which shows that the load turned them round.
  EXPECT_EQ((std::vector<uint16_t>{}), Address("4.3.2.1"));
  EXPECT_EQ((std::vector<uint16_t>{9}), Address("10.0.0.1"));
  EXPECT_EQ((std::vector<uint16_t>{9}), Address("2001:db8::1"));

  EXPECT_EQ((std::vector<uint16_t>{7, 9}), Host("search.example"));
  EXPECT_EQ((std::vector<uint16_t>{7}), Host("other.example"));
  // Names match byte for byte, so a capital letter is enough to miss.
  EXPECT_EQ((std::vector<uint16_t>{}), Host("Search.example"));
  EXPECT_EQ((std::vector<uint16_t>{}), Host(""));
  int32_t r = 0;
  std::vector<uint16_t> ids(4, 0xEEEE);
  uint32_t count = 5;
  // Two ids do not fit a capacity of 1. The count falls from 5 to 0 and the filler value stays, so
  // no partial list is written.
  EXPECT_EQ(-1, KxSafeSearchHostnameMatch(&m_data, "search.example", 14, ids.data(), 1, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0xEEEE, ids[0]);
  EXPECT_TRUE(kxurldbtest::TraceCapture::Contains(
      "KxSafeSearchHostnameMatch: Not enough space to return SS Ids, max=1, found 2"));
  // One id in a capacity of 1 is an exact fit and passes.
  EXPECT_EQ((std::vector<uint16_t>{7}), Host("other.example", 1, &r));
  EXPECT_EQ(1, r);

  // The older form has no IPv6 mappings; neither section is 101.
  ASSERT_EQ(0, Load(281, Sample()));
  EXPECT_EQ((std::vector<uint16_t>{7, 9}), Address("1.2.3.4"));
  EXPECT_EQ((std::vector<uint16_t>{}), Address("2001:db8::1"));
  EXPECT_EQ(KX_ERROR_SAFE_SEARCH_HEADER_NOT_FOUND, Load(0, ""));
}

TEST_F(SafeSearchTest, Accessors) {
  ASSERT_EQ(0, Load(309, Sample()));
  uint32_t n = 0;
  EXPECT_EQ(0, KxDatabaseSafeSearchInternalGetIdCount(&m_data, &n));
  EXPECT_EQ(3u, n);
  KxSafeSearchId_t ids[3] = {};
  int32_t count = 0;
  // The three pairs have the ids 7, 9 and 7; the repeat is listed too, so a capacity of 2 is short
  // and the count stays at 0.
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, KxDatabaseSafeSearchInternalGetIdList(&m_data, ids, 2, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, KxDatabaseSafeSearchInternalGetIdList(&m_data, ids, 3, &count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(9, ids[1]);

  // The terminator needs the extra byte; the first pair of an id answers.
  char key[16] = "x", value[16] = "y";
  int32_t keyLength = -1, valueLength = -1;
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE,
            KxSafeSearchInternalGetElement(&m_data, 7, key, 4, &keyLength, value, 16, &valueLength));
  EXPECT_STREQ("x", key);
  // Now the key fits, but "active" has 6 bytes and needs 7. The call must fail although only the
  // second buffer is short.
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE,
            KxSafeSearchInternalGetElement(&m_data, 7, key, 5, &keyLength, value, 6, &valueLength));
  ASSERT_EQ(0, KxSafeSearchInternalGetElement(&m_data, 7, key, 5, &keyLength, value, 7, &valueLength));
  EXPECT_STREQ("safe", key);
  EXPECT_STREQ("active", value);
  EXPECT_EQ(4, keyLength);
  // An empty key still needs one byte, for its terminator.
  ASSERT_EQ(0, KxSafeSearchInternalGetElement(&m_data, 9, key, 1, &keyLength, value, 7, &valueLength));
  EXPECT_STREQ("", key);
  EXPECT_EQ(0, keyLength);
  EXPECT_EQ(KX_ERROR_ITEM_NOT_FOUND,
            KxSafeSearchInternalGetElement(&m_data, 8, key, 16, &keyLength, value, 16, &valueLength));

  // Id 9's first mapping lacks English: the second answers.
  char name[16] = {};
  int32_t nameLength = 0;
  ASSERT_EQ(0, KxDatabaseSafeSearchInternalGetName(&m_data, 9, 0, name, 16, &nameLength));
  EXPECT_STREQ("Machine", name);
  // Both mappings of id 9 have a name for language 1; the first one wins and "second" is not
  // returned.
  ASSERT_EQ(0, KxDatabaseSafeSearchInternalGetName(&m_data, 9, 1, name, 16, &nameLength));
  EXPECT_STREQ("Maschine", name);
  // "Engine" has 6 bytes, so a capacity of 6 lacks room for the terminator.
  EXPECT_EQ(KX_ERROR_NOT_ENOUGH_SPACE, KxDatabaseSafeSearchInternalGetName(&m_data, 7, 0, name, 6, &nameLength));
  EXPECT_EQ(KX_ERROR_ITEM_NOT_FOUND, KxDatabaseSafeSearchInternalGetName(&m_data, 7, 2, name, 16, &nameLength));
}

// Builds the tree by hand, because two names whose real hashes collide are hard to come by.
TEST_F(SafeSearchTest, EqualKeysOfOtherNamesAreBothFound) {
  KxSafeSearchInit(&m_data);
  // The tree takes the text over and frees it with KxFreeO, so it must come from the same memory
  // layer; a literal cannot be passed.
  auto copy = [](const char* s) {
    char* t = static_cast<char*>(KxCallocO(std::strlen(s) + 1, 1));
    std::memcpy(t, s, std::strlen(s));
    return t;
  };
  ASSERT_EQ(0, KxSafeSearchAddHostname(&m_data, 1, copy("a.example"), 9));
  const uint32_t key = m_data.m_hostnameRoot->m_key;
  // Reuses the root's key for another name: the entry must go to the right of the root and not be
  // merged into it.
  ASSERT_EQ(0, KxSafeSearchAddNode(m_data.m_hostnameRoot, nullptr, key, 2, copy("b.example"), 9));
  // The same name again passes the root, meets the node with id 2 and adds 3 to its list; this
  // copy of the text is freed.
  ASSERT_EQ(0, KxSafeSearchAddNode(m_data.m_hostnameRoot, nullptr, key, 3, copy("b.example"), 9));
  KxSafeSearchBtreeNode* a = KxSafeSearchBinaryTreeSearch(m_data.m_hostnameRoot, key, "a.example", nullptr, 9);
  KxSafeSearchBtreeNode* b = KxSafeSearchBinaryTreeSearch(m_data.m_hostnameRoot, key, "b.example", nullptr, 9);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(1u, a->m_numberSafeSearchIds);
  ASSERT_EQ(2u, b->m_numberSafeSearchIds);
  EXPECT_EQ(3u, b->m_safeSearchIdList[1]);
  // Null with length 0 is what the loader passes for an empty name.
  EXPECT_EQ(KX_ERROR_INVALID_PARAMETER, KxSafeSearchAddHostname(&m_data, 1, nullptr, 0));
}

TEST_F(SafeSearchTest, SectionFaults) {
  // 256 pairs: the count is the flagged byte and a 32-bit value.
  SafeSearchSection many;
  for (uint32_t i = 0; i < 256; ++i) many.pairs.push_back({i, "k", "v"});
  std::string bytes = kxdbgen::EncodeSafeSearchSection(many, true);
  ASSERT_EQ(std::string("\x80\x00\x00\x01\x00", 5), bytes.substr(0, 5));
  ASSERT_EQ(0, Load(309, bytes));
  uint32_t n = 0;
  KxDatabaseSafeSearchInternalGetIdCount(&m_data, &n);
  EXPECT_EQ(256u, n);

  // An empty host name ends the load; what came before stays.
  SafeSearchSection empty = Sample();
  // The second name is empty. The address step has run by then and "search.example" is already
  // added, so both remain; the language and IPv6 steps are not reached.
  empty.hostnames = {{7, {"search.example", ""}}};
  EXPECT_EQ(KX_ERROR_INVALID_PARAMETER, Load(309, empty));
  EXPECT_EQ((std::vector<uint16_t>{7}), Host("search.example"));
  EXPECT_EQ((std::vector<uint16_t>{7, 9}), Address("1.2.3.4"));

  // Counts beyond the section fail as short reads before any allocation;
  // a cut inside the name mappings leaves nothing behind (ASan).
  const std::string whole = kxdbgen::EncodeSafeSearchSection(Sample(), true);
  // The first cut claims 0x7FFFFFFF pairs with no data behind the count. Nine bytes end inside the
  // first key, after the count, the id, the key length and 3 of its 4 letters. The third cut ends
  // within a name of id 9, and the last one removes half of the final IPv6 address.
  for (const std::string& cut : {std::string("\x80\x7f\xff\xff\xff", 5), whole.substr(0, 9),
                                 whole.substr(0, whole.find("Maschine") + 3), whole.substr(0, whole.size() - 8)})
    EXPECT_EQ(KX_ERROR_DB_POINTER_READ, Load(309, cut)) << cut.size();
}

}  // namespace
