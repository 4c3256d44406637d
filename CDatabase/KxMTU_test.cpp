/*
 * Builds rule sections in memory, writes each into a database file, loads it back and looks up one
 * fixed URL against the result. The same rule table serves the lookup, damaged-section and copy
 * tests, so its expected answer of 20, 22 and 24 recurs. The fixture holds the rules between a
 * load and the lookups and releases them at teardown.
 */
#include "KxMTU.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxMasterDbBuilder.h"
#include "KxMemory.h"
#include "KxMtuSection.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"
#include "KxTestHooks.h"

namespace {

using kxdbgen::MtuSet;
using kxurldbtest::TestDatabaseHandle;

// Sets 22 and 23 carry the same two weights in opposite order. Set 22 reaches 20 before the -15 is
// added and fires; set 23 goes to -15 and then 5, so it stays below 10 throughout.
const std::vector<MtuSet> kSets = {
    {20, 10, {{"FOO", 0, 6, 2}, {"bar", 0, 6, 2}}},           // 12 > 10
    {21, 10, {{"foo", 0, 5, 2}, {"bar", 0, 5, 2}}},           // 10 is not above 10
    {22, 10, {{"", 0, 0, 0}, {"foo", 0, 20, 2}, {"bar", 0, -15, 2}}},  // fires before the negative term
    {23, 10, {{"foo", 0, -15, 2}, {"bar", 0, 20, 2}}},        // sum 5
    {24, 0, {{"B[a]r", 1, 1, 2}, {".example", 3, 1, 0}}},    // expression keeps its case; host suffix
    {25, 0, {{"bar", 3, 1, 0}}},                              // the host, not the path, is the target
};

// The KxUrl6 points into the strings beside it, so a copied Url would still refer to the strings
// of the first one.
struct Url {
  std::string host = "foo.example", path = "Bar/bar", full = "http://foo.example/Bar/bar";
  KxUrl6 url{};
  Url() {
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
    url.pHostname = host.data();
    url.pFilename = path.data();
    url.pFullUrl = full.data();
    KxUrlInitInternal(&url);
  }
};

class MTUTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxMTUDestroy(&m_mtu);
    kxurldbtest::EngineTest::TearDown();
  }
  KX_ERROR_CODE Load(bool withSection, const std::string& bytes) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    if (withSection) b.AddSection(304, bytes);
    b.Write("db", false);
    TestDatabaseHandle h("db");
    EXPECT_TRUE(h.Ok());
    // Load runs several times within one test, so the rules of the previous round are released
    // before Init. The first round destroys the zeroed member.
    KxMTUDestroy(&m_mtu);
    KxMTUInit(&m_mtu);
    return KxMTULoad(&m_mtu, h.Handle());
  }
  // The categories in `before` fill the front of the result and count towards its eight places, as
  // the lookup continues from the count it is given.
  std::vector<uint16_t> Lookup(const KxMTU* mtu, std::vector<uint16_t> before) {
    Url u;
    KxCategoryEx result[8] = {};
    uint32_t count = 0;
    for (uint16_t c : before) result[count++].category = c;
    EXPECT_EQ(0, KxMTULookup(mtu, &u.url, result, 8, &count));
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(result[i].category);
    return out;
  }
  KxMTU m_mtu{};
};

TEST_F(MTUTest, SetsFireOnTheRunningSum) {
  ASSERT_EQ(0, Load(true, kxdbgen::EncodeMtuSection(kSets)));
  ASSERT_EQ(6u, m_mtu.m_numberOfSets);
  // The empty text of set 22 loads as a null pattern.
  EXPECT_EQ(nullptr, m_mtu.m_list[2].m_list[0].m_pattern.m_pattern);
  // The rule was written as "FOO": texts that are not expressions are held in lower case.
  EXPECT_STREQ("foo", m_mtu.m_list[0].m_list[0].m_pattern.m_pattern);
  EXPECT_EQ((std::vector<uint16_t>{20, 22, 24}), Lookup(&m_mtu, {}));
  // 153 is emptied first; 152 stays in front; a present category is not added again.
  EXPECT_EQ((std::vector<uint16_t>{20, 22, 24}), Lookup(&m_mtu, {153}));
  EXPECT_EQ((std::vector<uint16_t>{152, 20, 22, 24}), Lookup(&m_mtu, {152}));
  // Set 22 fires too, but its category already stands first, so 20 and 24 follow it.
  EXPECT_EQ((std::vector<uint16_t>{22, 20, 24}), Lookup(&m_mtu, {22}));

  Url u;
  KxCategoryEx result[2] = {};
  uint32_t count = 0;
  // Three sets fire and there is room for two, so adding the third fails.
  EXPECT_EQ(KX_ERROR_CATEGORY_LIST_ADD, KxMTULookup(&m_mtu, &u.url, result, 2, &count));
}

TEST_F(MTUTest, LoadOutcomes) {
  EXPECT_EQ(KX_ERROR_MTU_HEADER_NOT_FOUND, Load(false, ""));
  EXPECT_EQ(0u, m_mtu.m_numberOfSets);
  EXPECT_EQ(0, Load(true, kxdbgen::EncodeMtuSection({})));
  EXPECT_EQ(nullptr, m_mtu.m_list);
  // A set without terms loads but does not fire even at threshold 0, as a sum of 0 is not above 0.
  EXPECT_EQ(0, Load(true, kxdbgen::EncodeMtuSection({{7, 0, {}}})));
  EXPECT_EQ(std::vector<uint16_t>{}, Lookup(&m_mtu, {}));

  // One expression that does not compile fails the section and leaves no rules.
  EXPECT_EQ(-1, Load(true, kxdbgen::EncodeMtuSection({{7, 0, {{"ok", 0, 1, 2}}}, {8, 0, {{"a(b", 1, 1, 2}}}})));
  EXPECT_EQ(0u, m_mtu.m_numberOfSets);
  EXPECT_EQ(nullptr, m_mtu.m_list);

  // Counts and lengths beyond the section are short reads, before any allocation.
  std::string bytes = kxdbgen::EncodeMtuSection(kSets);
  bytes[0] = 0x7F;
  EXPECT_EQ(KX_ERROR_DB_POINTER_READ, Load(true, bytes));
  std::string longTerm = kxdbgen::EncodeMtuSection({{7, 0, {{"abc", 0, 1, 2, true}}}});
  longTerm[10] = 0x10;  // high byte of the five-byte length
  EXPECT_EQ(KX_ERROR_DB_POINTER_READ, Load(true, longTerm));
}

TEST_F(MTUTest, HandleCopySharesTextsAndAFailedCompileLeavesThemAlone) {
  ASSERT_EQ(0, Load(true, kxdbgen::EncodeMtuSection(kSets)));
  KxMTU copy;
  ASSERT_EQ(0, KxMTUCopy(&copy, &m_mtu));
  EXPECT_EQ(0, copy.m_original);
  EXPECT_EQ(m_mtu.m_version, copy.m_version);
  // Compares addresses, not characters: the copy must point at the very same text.
  EXPECT_EQ(m_mtu.m_list[4].m_list[0].m_pattern.m_pattern, copy.m_list[4].m_list[0].m_pattern.m_pattern);
  EXPECT_EQ((std::vector<uint16_t>{20, 22, 24}), Lookup(&copy, {}));
  KxMTUDestroy(&copy);

  KxMTUTerm term{};
  // Makes the first allocation of the term copy fail; the copy still reports success but has no
  // expression.
  KxTestFailNthAllocation(1);
  EXPECT_EQ(0, KxMTUTermCopy(&term, &m_mtu.m_list[4].m_list[0]));
  KxTestFailNthAllocation(0);
  EXPECT_EQ(nullptr, term.m_pattern.m_regex);
  // The 0 keeps the shared text alive, which the lookup below depends on.
  KxPatternDestroy(&term.m_pattern, 0);
  EXPECT_EQ((std::vector<uint16_t>{20, 22, 24}), Lookup(&m_mtu, {}));
}

}  // namespace
