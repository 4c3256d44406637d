/*
 * Drives the category expression lists through files, database sections, merges and handle copies
 * while the engine is running. Most tests encode entries, load them through LoadPlain into m_list
 * or a local list, and judge the result with Lookup or ExpectAnswers. A list is initialised before
 * its first load and destroyed even after a failed one, because what was read before the failure
 * stays in it. The tests share kEntries and the fixture's m_list, and use fixed file names in the
 * working directory.
 */
#include "KxRegExList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KxCategorizationEngine.h"
#include "KxMasterDbBuilder.h"
#include "KxRegexListSection.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"

namespace {

using kxdbgen::EncodeRegexListSection;
using kxdbgen::RegexListEntry;
using kxurldbtest::TestDatabaseHandle;
using kxurldbtest::TraceCapture;

// Each entry is a category with its groups; a group is a common string and pattern records, each a
// type number and a text. ExpectAnswers is tied to these entries, so changing a text here changes
// the answers expected there.
const std::vector<RegexListEntry> kEntries = {
    // Both groups match "http://shop.example/Shop": the category is added once.
    {5, {{"shop", {{0, "HTTP://Shop"}}}, {"", {{1, "Sh.p$"}}}}},
    // An empty pattern record, then a suffix right after it.
    {7, {{"news", {{4, ""}, {3, "/news"}}}}},
    {9, {{"Files", {{4, "ftp://files"}}}}},
    {11, {}},
};

// The record points into the object's own string, so the object must stay where it was built and
// outlive the lookup; a copy would still point at the first object's text. The text is set before
// KxUrlInitInternal is called on the record.
struct ListUrl {
  std::string full;
  KxUrl6 url{};
  explicit ListUrl(const char* f) : full(f) {
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KxUrlDetectUrlProtocol(f));
    url.pFullUrl = full.data();
    KxUrlInitInternal(&url);
  }
};

// Starts with one category already in the array, as if an earlier step had put it there. The
// lookup has to append behind it and raise the count, so only results from index 1 on are
// returned, and each must carry the expression reason.
std::vector<uint16_t> Lookup(const KxRegExList* list, const char* full, KX_ERROR_CODE want = 0) {
  ListUrl u(full);
  KxCategoryEx result[8] = {};
  result[0].category = 1;
  uint32_t count = 1;
  EXPECT_EQ(want, KxRegExListLookup(list, &u.url, result, 8, &count)) << full;
  std::vector<uint16_t> out;
  for (uint32_t i = 1; i < count; ++i) {
    out.push_back(result[i].category);
    EXPECT_EQ(KX_REASON_REGEX, result[i].reason);
  }
  return out;
}

void ExpectAnswers(const KxRegExList* list) {
  // The first group needs "shop", found in the host, and the second matches "Shop" at the end; two
  // matches still give one category.
  EXPECT_EQ(std::vector<uint16_t>{5}, Lookup(list, "http://shop.example/Shop"));
  // There is no "shop" here, so the first group cannot match; "Sh.p$" accepts "Shap" and adds the
  // category alone.
  EXPECT_EQ(std::vector<uint16_t>{5}, Lookup(list, "https://a/Shap"));
  EXPECT_EQ(std::vector<uint16_t>{}, Lookup(list, "http://a/shop"));  // expressions keep their case
  EXPECT_EQ(std::vector<uint16_t>{7}, Lookup(list, "http://news.example/news"));
  // The common string is byte-exact; the prefix was lower-cased on load.
  EXPECT_EQ(std::vector<uint16_t>{}, Lookup(list, "ftp://files/x"));
  EXPECT_EQ(std::vector<uint16_t>{}, Lookup(list, "ftp://Files/x"));
  EXPECT_EQ(std::vector<uint16_t>{9}, Lookup(list, "ftp://files/Files"));
}

// Returns void because the ASSERT macros leave a function with a plain return; a failed open ends
// this helper but not its caller.
void WriteFile(const char* name, const std::string& bytes) {
  FILE* f = std::fopen(name, "wb");
  ASSERT_NE(nullptr, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The list is initialised after the engine starts and destroyed before it stops. Tests may destroy
// m_list themselves, so destroying it a second time in TearDown has to be harmless.
class RegExListTest : public kxurldbtest::EngineTest {
 protected:
  void SetUp() override {
    kxurldbtest::EngineTest::SetUp();
    KxRegExListInit(&m_list);
  }
  void TearDown() override {
    KxRegExListDestroy(&m_list);
    kxurldbtest::EngineTest::TearDown();
  }
  // Returns the load's result instead of asserting it, so that failing input can be tested too.
  // The handle is closed and destroyed before returning, so a loaded list must not depend on its
  // file.
  KX_ERROR_CODE LoadPlain(const std::string& bytes, KxRegExList* list) {
    WriteFile("list.bin", bytes);
    KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
    EXPECT_EQ(0, h->m_vt.m_Open(h->m_filePtr, "list.bin", "rb"));
    KX_ERROR_CODE rc = KxRegExListLoadFromFileHandle(list, h);
    h->m_vt.m_Close(h->m_filePtr);
    KxFileHandleDestroy(h);
    return rc;
  }
  // Writes `list` as a list file, entry by entry.
  void Write(const KxRegExList& list, const char* name, uint8_t encrypted) {
    KxFileHandle* h = KxFileHandleInit(nullptr, 0, encrypted);
    ASSERT_EQ(0, h->m_vt.m_Open(h->m_filePtr, name, "wb"));
    // KxRegExWrite writes a single entry, so the count that the loader reads first is written
    // here.
    ASSERT_EQ(0, h->m_vt.m_WriteUShort(h->m_filePtr, list.m_numberOfCategories));
    for (uint16_t i = 0; i < list.m_numberOfCategories; ++i) ASSERT_EQ(0, KxRegExWrite(&list.m_regex[i], h));
    h->m_vt.m_Close(h->m_filePtr);
    KxFileHandleDestroy(h);
  }
  // The duplicate setting is passed in the engine's start parameters, so changing it takes a full
  // stop and start.
  void RestartEngine(bool duplicateRegex) {
    KxCategorizationEngineDestroy();
    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    p.m_duplicateRegex = duplicateRegex ? 1 : 0;
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  }
  KxRegExList m_list;
};

TEST_F(RegExListTest, LoadsLooksUpAndSurvivesWritingPlainAndEnciphered) {
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection(kEntries), &m_list));
  ASSERT_EQ(4, m_list.m_numberOfCategories);
  const KxPattern& empty = m_list.m_regex[1].m_list[0].m_patternList[0];
  EXPECT_EQ(KX_SIMPLE, empty.m_type);
  // An empty text is held as a null pointer, not as an empty string; code that reads m_pattern has
  // to allow for that.
  EXPECT_EQ(nullptr, empty.m_pattern);
  // Drops the lines traced so far, so the count below covers only the lookups of ExpectAnswers.
  TraceCapture::Take();
  ExpectAnswers(&m_list);
  size_t matches = 0;
  for (const auto& line : TraceCapture::Take())
    matches += line.text.find("KxRegExListLookup: Pattern match, Cat = 5") != std::string::npos;
  EXPECT_EQ(3u, matches);  // two groups on the first URL, one on the second

  // Written entry by entry, plain and enciphered, and loaded again.
  Write(m_list, "plain.bin", 0);
  Write(m_list, "enciphered.bin", 1);
  KxRegExList again;
  KxRegExListInit(&again);
  // KxRegExListLoad reads through the enciphered layer, which is why this copy was written with
  // the flag set; the plain copy needs a handle of its own.
  ASSERT_EQ(0, KxRegExListLoad(&again, "enciphered.bin"));
  ExpectAnswers(&again);
  KxRegExListDestroy(&again);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  ASSERT_EQ(0, h->m_vt.m_Open(h->m_filePtr, "plain.bin", "rb"));
  KxRegExListInit(&again);
  EXPECT_EQ(0, KxRegExListLoadFromFileHandle(&again, h));
  h->m_vt.m_Close(h->m_filePtr);
  KxFileHandleDestroy(h);
  ExpectAnswers(&again);
  KxRegExListDestroy(&again);
}

TEST_F(RegExListTest, LoadFailures) {
  EXPECT_EQ(KX_ERROR_FILE, KxRegExListLoad(&m_list, "missing.bin"));
  EXPECT_TRUE(TraceCapture::Contains("KxRegExListLoad: Regex file missing.bin does not exist."));

  // One expression that does not compile fails the load; the list is still destroyed whole.
  EXPECT_EQ(-1, LoadPlain(EncodeRegexListSection({{5, {{"", {{1, "ok"}, {1, "a(b"}}}}}}), &m_list));
  KxRegExListDestroy(&m_list);

  // Counts that cannot fit in the bytes left are short reads.
  std::string bytes = EncodeRegexListSection(kEntries);
  // The first byte belongs to the u16 entry count. In either byte order the count becomes at least
  // 255, while only four entries follow.
  bytes[0] = char(0xFF);
  EXPECT_EQ(KX_ERROR_READ_FILE, LoadPlain(bytes, &m_list));
  // The same list is loaded again without another init, so destroying it must leave it empty and
  // ready for use.
  KxRegExListDestroy(&m_list);
  EXPECT_EQ(KX_ERROR_READ_FILE, LoadPlain(bytes.substr(0, bytes.size() - 2), &m_list));
  KxRegExListDestroy(&m_list);

  // No entries: no array, and lookups report a null list.
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection({}), &m_list));
  EXPECT_EQ(nullptr, m_list.m_regex);
  Lookup(&m_list, "http://a/", KX_ERROR_NULL_POINTER);
}

TEST_F(RegExListTest, DatabaseSection) {
  // Builds a fresh database for each case and loads m_list from it. The handle closes when the
  // lambda returns, so the answers checked afterwards come from the list's own memory.
  auto load = [&](bool withSection, bool truncate) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    if (withSection) b.AddSection(296, EncodeRegexListSection(kEntries));
    b.Write("db", false);
    TestDatabaseHandle h("db");
    EXPECT_TRUE(h.Ok());
    if (truncate) {
      // The file is cut after the handle has opened it, so opening succeeds and the failure
      // appears when the list loader reads the directory. The leading :: is needed because the
      // parameter hides the function's name.
      EXPECT_EQ(0, ::truncate("db", 8));
    }
    KxRegExListDestroy(&m_list);
    KxRegExListInit(&m_list);
    return KxRegExListLoadFromDatabaseData(&m_list, h.Data(), h.File());
  };
  EXPECT_EQ(0, load(true, false));
  ExpectAnswers(&m_list);
  EXPECT_EQ(KX_ERROR_REGEX_HEADER_NOT_FOUND, load(false, false));
  EXPECT_EQ(KX_ERROR_SITE_NOT_FOUND, load(true, true));
}

TEST_F(RegExListTest, FullResultArray) {
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection(kEntries), &m_list));
  ListUrl u("http://shop.example/Shop");
  KxCategoryEx result[1] = {};
  // The count already equals the capacity of 1, so the matching category 5 has no room.
  uint32_t count = 1;
  EXPECT_EQ(KX_ERROR_CATEGORY_LIST_ADD, KxRegExListLookup(&m_list, &u.url, result, 1, &count));
}

// Renders a group as its common string, a colon and its pattern texts run together, with "-" for a
// null common string: patterns "oa" and "nb" give "-:oanb". The patterns must not be empty, since
// their texts are null.
std::vector<std::string> GroupTexts(const KxRegEx& e) {
  std::vector<std::string> out;
  for (uint16_t g = 0; g < e.m_numberOfGroups; ++g) {
    std::string s = (e.m_list[g].m_strstr ? e.m_list[g].m_strstr : "-") + std::string(":");
    for (uint16_t p = 0; p < e.m_list[g].m_numberOfPatterns; ++p) s += e.m_list[g].m_patternList[p].m_pattern;
    out.push_back(s);
  }
  return out;
}

TEST_F(RegExListTest, MergeKeepsOldEntriesFirst) {
  KxRegExList newer, older, merged;
  KxRegExListInit(&newer);
  KxRegExListInit(&older);
  KxRegExListInit(&merged);
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection({{5, {{"", {{0, "n5"}}}}},
                                                 {7, {{"", {{0, "nb"}, {0, "oa"}}}, {"new", {{0, "x"}}}}}}),
                         &newer));
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection({{7, {{"", {{0, "oa"}}}, {"c", {{0, "oc"}}}}}, {9, {{"", {{0, "o9"}}}}}}),
                         &older));
  ASSERT_EQ(0, KxRegExListMerge(&merged, &newer, &older));
  ASSERT_EQ(3, merged.m_numberOfCategories);
  EXPECT_EQ(7, merged.m_regex[0].m_category);
  EXPECT_EQ(9, merged.m_regex[1].m_category);
  EXPECT_EQ(5, merged.m_regex[2].m_category);
  // Category 7 is in both lists. The groups without a common string are joined with the old
  // pattern first, and the second "oa" is dropped; "c" from the old list then comes before "new"
  // from the new one.
  EXPECT_EQ((std::vector<std::string>{"-:oanb", "c:oc", "new:x"}), GroupTexts(merged.m_regex[0]));
  KxRegExListDestroy(&newer);
  KxRegExListDestroy(&older);
  // Read after both sources are gone, which proves that the merged list has texts of its own.
  EXPECT_EQ((std::vector<std::string>{"-:n5"}), GroupTexts(merged.m_regex[2]));
  KxRegExListDestroy(&merged);

  KxRegExList a, b;
  KxRegExListInit(&a);
  KxRegExListInit(&b);
  EXPECT_EQ(0, KxRegExListMerge(&merged, &a, &b));
  EXPECT_EQ(0, merged.m_numberOfCategories);
  EXPECT_EQ(nullptr, merged.m_regex);
}

TEST_F(RegExListTest, HandleCopiesFollowTheDuplicateSetting) {
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection(kEntries), &m_list));
  KxRegExList* slot = nullptr;
  // Without duplication the source itself is returned and the slot stays null, so there is nothing
  // for the handle to free.
  EXPECT_EQ(&m_list, KxRegExListCopyEx(&slot, &m_list));
  EXPECT_EQ(nullptr, slot);

  RestartEngine(true);
  KxRegExList shared;
  KxRegExListInit(&shared);
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection(kEntries), &shared));
  KxRegExList* copy = KxRegExListCopyEx(&slot, &shared);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(&shared, copy);
  EXPECT_EQ(0, copy->m_original);
  // The copy shares the text pointer but has its own compiled expression, without a mutex, as it
  // serves a single handle.
  EXPECT_EQ(shared.m_regex[0].m_list[1].m_patternList[0].m_pattern,
            copy->m_regex[0].m_list[1].m_patternList[0].m_pattern);
  EXPECT_NE(shared.m_regex[0].m_list[1].m_patternList[0].m_regex, copy->m_regex[0].m_list[1].m_patternList[0].m_regex);
  EXPECT_EQ(nullptr, copy->m_regex[0].m_list[1].m_patternList[0].m_regex->m_mutex);
  EXPECT_EQ(copy, KxRegExListCopyEx(&slot, &shared));
  ExpectAnswers(copy);

  // A newly loaded list has another stamp: the handle's copy is renewed.
  KxRegExListDestroy(&shared);
  // The list keeps its address, so only the new stamp can show that its content changed.
  KxRegExListInit(&shared);
  ASSERT_EQ(0, LoadPlain(EncodeRegexListSection({{3, {{"", {{0, "x"}}}}}}), &shared));
  KxRegExList* renewed = KxRegExListCopyEx(&slot, &shared);
  ASSERT_NE(nullptr, renewed);
  EXPECT_EQ(shared.m_version, renewed->m_version);
  EXPECT_EQ(std::vector<uint16_t>{3}, Lookup(renewed, "http://x/"));
  KxRegExListDestroy(slot);
  // Destroying releases what the list holds; the list structure itself was allocated for the slot
  // and is freed separately.
  KxFreeO(slot);
  KxRegExListDestroy(&shared);
}

TEST_F(RegExListTest, ThreadsLookUpInBothModes) {
  for (bool duplicate : {false, true}) {
    RestartEngine(duplicate);
    KxRegExListDestroy(&m_list);
    KxRegExListInit(&m_list);
    ASSERT_EQ(0, LoadPlain(EncodeRegexListSection(kEntries), &m_list));
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed; the main thread reads them
    // after all joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        KxRegExList* slot = nullptr;
        KxRegExList* list = KxRegExListCopyEx(&slot, &m_list);
        for (int i = 0; i < 200; ++i) {
          ListUrl u(i % 2 ? "http://shop.example/Shop" : "https://a/none");
          KxCategoryEx result[4] = {};
          uint32_t count = 0;
          // Odd rounds use the shop URL and expect one category, even rounds expect none.
          if (KxRegExListLookup(list, &u.url, result, 4, &count) != 0 || count != (i % 2 ? 1u : 0u)) ++failures[t];
        }
        if (slot != nullptr) {
          KxRegExListDestroy(slot);
          KxFreeO(slot);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(8, 0), failures) << duplicate;
  }
}

}  // namespace
