/*
 * Checks the category list by round trips: each test builds database bytes or a list by hand, runs
 * the loader or writer on them, and compares fields, return codes and trace text. Master lists go
 * through a generated database file and a handle, custom lists through a plain file read from its
 * start. A list is initialised before it is loaded and destroyed before it is loaded again, even
 * after a failure, because entries read before the error stay in it.
 */
#include "KxCategoryList.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KxCategorySections.h"
#include "KxDbByteWriter.h"
#include "KxFile.h"
#include "KxMasterDbBuilder.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"

namespace {

using kxdbgen::CategoryEntry;
using kxurldbtest::TestDatabaseHandle;

// Number i sits at vector index i - 1, while the loaded list keeps it at position i; index 198 is
// therefore category 199.
std::vector<CategoryEntry> Numbered(uint16_t n) {
  std::vector<CategoryEntry> v;
  for (uint16_t i = 1; i <= n; ++i) v.push_back({i, 0, 0, {}});
  return v;
}

class CategoryListTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxCategoryListDestroy(&m_list);
    kxurldbtest::EngineTest::TearDown();
  }
  // A null section pointer leaves that section out of the database, which makes the loader fall
  // back to its defaults. Each call rewrites the same file and replaces m_list, so pointers into
  // the earlier list must not be kept.
  KX_ERROR_CODE Load(const std::vector<CategoryEntry>& entries, const std::string* priorities = nullptr,
                     const std::string* attributes = nullptr) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection(entries));
    if (priorities != nullptr) b.AddSection(294, *priorities);
    if (attributes != nullptr) b.AddSection(311, *attributes);
    b.Write("db", false);
    TestDatabaseHandle h("db");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(h.Ok());
    KxCategoryListDestroy(&m_list);
    KxCategoryListInit(&m_list);
    return KxCategoryListLoad(&m_list, h.Handle());
  }
  // Zeroed at construction, because Load and TearDown pass it to KxCategoryListDestroy even when
  // nothing has been loaded yet.
  KxCategoryList m_list{};
};

TEST_F(CategoryListTest, SizeAndTheInternalCategory) {
  ASSERT_EQ(0, Load(Numbered(150)));
  // The file holds 150 entries, but the list is extended to 199 so that the internal category has
  // its position.
  ASSERT_EQ(199, m_list.m_size);
  EXPECT_EQ(150, m_list.m_entries[150].m_category);
  for (int i = 151; i < 199; ++i) EXPECT_EQ(0, m_list.m_entries[i].m_category) << i;
  const KxCategoryEntry& internal = m_list.m_entries[199];
  EXPECT_EQ(199, internal.m_category);
  EXPECT_EQ(1, internal.m_internal);
  EXPECT_EQ(KX_CATEGORY_DISPOSITION_PERMIT, internal.m_initialDisposition);
  // Neither priorities nor attributes: defaults and the built-in hierarchies.
  EXPECT_EQ(65535, m_list.m_entries[5].m_priority);
  // The built-in hierarchies go by position, not by what the file filled: 173 gets 410 although
  // its category number is still 0.
  EXPECT_EQ(410, m_list.m_entries[173].m_hierarchy);
  EXPECT_EQ(0, m_list.m_entries[2].m_hierarchy);
  EXPECT_EQ(230, m_list.m_entries[1].m_hierarchy);

  std::vector<CategoryEntry> many = Numbered(250);
  // Gives the file its own category 199 with a description; the internal entry must replace it and
  // leave no description behind.
  many[198].descriptions = {{0, "file's own", "replaced"}};
  ASSERT_EQ(0, Load(many));
  EXPECT_EQ(250, m_list.m_size);
  EXPECT_EQ(410, m_list.m_entries[173].m_hierarchy);
  EXPECT_EQ(1, m_list.m_entries[199].m_internal);
  EXPECT_EQ(0, m_list.m_entries[199].m_numberOfDescriptions);
  EXPECT_EQ(nullptr, m_list.m_entries[199].m_descriptions);
  EXPECT_EQ(0, m_list.m_entries[198].m_internal);

  KxCategoryEntry data{};
  // Position 199 is within the size of 250 and is refused only for being internal; 251 and 0 miss
  // the range on either side.
  EXPECT_EQ(KX_ERROR_INVALID_CATEGORY_NUMBER, KxCategoryListGetCategoryData(&m_list, &data, 199));
  EXPECT_EQ(KX_ERROR_INVALID_CATEGORY_NUMBER, KxCategoryListGetCategoryData(&m_list, &data, 251));
  EXPECT_EQ(KX_ERROR_INVALID_CATEGORY_NUMBER, KxCategoryListGetCategoryData(&m_list, &data, 0));
  EXPECT_EQ(KX_ERROR_INVALID_CATEGORY_NUMBER, KxCategoryListGetCategoryData(&m_list, &data, 0xFFFF));
  EXPECT_TRUE(kxurldbtest::TraceCapture::Contains(
      "KxCategoryListGetCategoryData: Invalid category number 251 passed in."));
  ASSERT_EQ(0, KxCategoryListGetCategoryData(&m_list, &data, 250));
  EXPECT_EQ(250, data.m_category);
  EXPECT_EQ(m_list.m_entries[250].m_descriptions, data.m_descriptions);
}

TEST_F(CategoryListTest, PrioritiesAttributesAndFaults) {
  std::vector<CategoryEntry> entries = Numbered(3);
  // Number 65535 marks an empty position, so it is accepted at position 2 although it differs from
  // the position.
  entries[1] = {65535, 0, 0, {}};
  // Pairs of category and priority. Category 4000 lies beyond the 199 positions, and the load must
  // still succeed.
  const std::string priorities = kxdbgen::EncodeCategoryPrioritiesSection({{1, 7}, {3, 9}, {4000, 1}});
  // Triples of category, attribute and value: 1 sets the reputation level, 2 the hierarchy, 3 the
  // severity level and 4 the security flag, where 0x101 is stored as 1. Attribute 9 matches no
  // field checked here and must not fail the load.
  const std::string attributes =
      kxdbgen::EncodeCategoryAttributesSection({{1, 1, 50}, {1, 2, 60}, {3, 3, 2}, {3, 4, 0x101}, {3, 9, 1}});
  ASSERT_EQ(0, Load(entries, &priorities, &attributes));
  EXPECT_EQ(7, m_list.m_entries[1].m_priority);
  EXPECT_EQ(65535, m_list.m_entries[2].m_priority);
  EXPECT_EQ(65535, m_list.m_entries[2].m_category);
  EXPECT_EQ(9, m_list.m_entries[3].m_priority);
  EXPECT_EQ(50, m_list.m_entries[1].m_reputationLevel);
  EXPECT_EQ(60, m_list.m_entries[1].m_hierarchy);
  EXPECT_EQ(2, m_list.m_entries[3].m_severityLevel);
  EXPECT_EQ(1, m_list.m_entries[3].m_isSecurityCategory);
  EXPECT_EQ(0, m_list.m_entries[173].m_hierarchy);  // the section replaces the defaults

  // A number other than its position, or a count past the section's end.
  std::vector<CategoryEntry> wrong = Numbered(3);
  wrong[2].number = 4;
  EXPECT_EQ(KX_ERROR_FILE_FORMAT, Load(wrong));
  // The mismatch at position 3 stops the load, yet entry 1, read before it, can still be found.
  EXPECT_EQ(1, KxCategoryListFindCatEntry(&m_list, 1)->m_category);
  std::vector<CategoryEntry> cut = Numbered(1);
  cut[0].descriptions = {{0, "n", "d"}};
  kxdbgen::KxMasterDbBuilder b;
  b.SetInfo({7, 6, 2026, 12, 13});
  std::string section = kxdbgen::EncodeCategoryEntriesSection(cut);
  // Raises only the count; the section still has the bytes of one entry, so reading on runs into
  // its end.
  section[5] = 100;  // 100 entries
  b.AddSection(290, section);
  b.Write("cut.db", false);
  TestDatabaseHandle h("cut.db");
  KxCategoryList list;
  KxCategoryListInit(&list);
  EXPECT_EQ(KX_ERROR_DB_POINTER_READ, KxCategoryListLoad(&list, h.Handle()));
  KxCategoryListDestroy(&list);
}

TEST_F(CategoryListTest, XmlFile) {
  // A small list as a custom database has it (a master list has at least 199
  // positions, the unused ones zeroed and written as category 0).
  char name0[] = "Adult <Material>", desc0[] = "A&B", name1[] = "Erwachsene";
  // Language, name length, name, description length, description. The null description with length
  // 0 must come out as an empty element.
  KxCategoryDescription d[2] = {{0, 16, name0, 3, desc0}, {1, 10, name1, 0, nullptr}};
  KxCategoryEntry entries[4] = {};
  // Positions start at 1, so a size of 3 takes four elements and element 0 stays unused. The
  // arrays are on the stack, so this list is never passed to KxCategoryListDestroy.
  entries[1] = {1, 0, 0, 65535, 65535, 0, 0, 0, 0, 2, d};
  // An empty position is traced and left out of the XML, while the entry after it is still
  // written.
  entries[2].m_category = 65535;
  entries[3] = {3, 1, 4, 65535, 65535, 0, 0, 0, 0, 0, nullptr};
  KxCategoryList small = {3, 0, entries};
  kxurldbtest::TraceCapture::Take();
  ASSERT_EQ(0, KxCategoryListSaveLogDataToFile(&small, "cats.xml"));
  std::ifstream in("cats.xml", std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text is escaped twice: A&B becomes A&amp;B and then A&amp;amp;B. The disposition is not
  // written.
  EXPECT_EQ(
      "<kx:Categories>\n"
      "\t<kx:Category>\n\t\t<kx:Type>Kestrion</kx:Type>\n\t\t<kx:CategoryNumber>1</kx:CategoryNumber>\n"
      "\t\t<kx:ParentCategory>0</kx:ParentCategory>\n\t\t<kx:LanguageList>\n"
      "\t\t\t<kx:Language>\n\t\t\t\t<kx:LanguageID>0</kx:LanguageID>\n"
      "\t\t\t\t<kx:Name>Adult &amp;lt;Material&amp;gt;</kx:Name>\n"
      "\t\t\t\t<kx:Description>A&amp;amp;B</kx:Description>\n\t\t\t</kx:Language>\n"
      "\t\t\t<kx:Language>\n\t\t\t\t<kx:LanguageID>1</kx:LanguageID>\n"
      "\t\t\t\t<kx:Name>Erwachsene</kx:Name>\n\t\t\t\t<kx:Description></kx:Description>\n\t\t\t</kx:Language>\n"
      "\t\t</kx:LanguageList>\n\t</kx:Category>\n"
      "\t<kx:Category>\n\t\t<kx:Type>Kestrion</kx:Type>\n\t\t<kx:CategoryNumber>3</kx:CategoryNumber>\n"
      "\t\t<kx:ParentCategory>1</kx:ParentCategory>\n\t\t<kx:LanguageList>\n"
      "\t\t</kx:LanguageList>\n\t</kx:Category>\n"
      "</kx:Categories>\n",
      xml);
  EXPECT_TRUE(kxurldbtest::TraceCapture::Contains("KxCategoryListSaveLogDataToFile: Invalid category number."));
  EXPECT_EQ(KX_ERROR_OPEN_FILE, KxCategoryListSaveLogDataToFile(&small, "no/such/dir/cats.xml"));
}

// A custom list: 2-byte count, then entries of number, parent, a skipped
// word, disposition, a skipped word and descriptions.
std::string CustomList(const std::vector<uint16_t>& numbers) {
  kxdbgen::KxDbByteWriter w;
  w.U16(static_cast<uint16_t>(numbers.size()));
  for (uint16_t n : numbers) {
    // In order: number, parent 0, skipped 77, disposition 4, skipped 5, and a count of 2
    // descriptions.
    w.U16(n), w.U16(0), w.U16(77), w.U16(4), w.U16(5), w.U16(2);
    w.U16(0), w.U16(5), w.Raw("Shops"), w.U16(0);
    // The name length counts bytes, not characters: the two-byte letter makes it 6. The literal is
    // split so that the d and e after the hex escape are not read as more hex digits.
    w.U16(1), w.U16(6), w.Raw("L\xC3\xA4" "den"), w.U16(3), w.Raw("d\x00e", 3);
  }
  return w.Bytes();
}

// Initialises the list without freeing it, so the caller destroys an earlier one first, and
// destroys the result even on an error.
KX_ERROR_CODE LoadCustom(KxCategoryList* list, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // KxFileOpen reads them.
  std::ofstream("custom.bin", std::ios::binary) << bytes;
  KxFile f;
  KxFileInit(&f);
  EXPECT_EQ(0, KxFileOpen(&f, "custom.bin", "rb"));
  KxCategoryListInit(list);
  KX_ERROR_CODE rc = KxCategoryListCustomLoad(list, &f);
  KxFileDestroy(&f);
  return rc;
}

TEST_F(CategoryListTest, CustomList) {
  KxCategoryList list;
  ASSERT_EQ(0, LoadCustom(&list, CustomList({1900, 1901})));
  ASSERT_EQ(2, list.m_size);
  // Custom numbers need not match positions: 1901 is found by its number at position 2.
  KxCategoryEntry* e = KxCategoryListFindCatEntry(&list, 1901);
  ASSERT_EQ(&list.m_entries[2], e);
  EXPECT_EQ(4, e->m_initialDisposition);
  // The custom format carries no priority, so the default stays.
  EXPECT_EQ(65535, e->m_priority);
  ASSERT_EQ(2, e->m_numberOfDescriptions);
  EXPECT_STREQ("L\xC3\xA4" "den", e->m_descriptions[1].m_name);
  EXPECT_EQ(3, e->m_descriptions[1].m_descriptionLength);
  EXPECT_EQ(nullptr, KxCategoryListFindCatEntry(&list, 1902));
  KxCategoryListDestroy(&list);

  // 1898 after 1900 is refused, and the entry already read is kept.
  EXPECT_EQ(KX_ERROR_INVALID_CATEGORY_NUMBER, LoadCustom(&list, CustomList({1900, 1898})));
  EXPECT_EQ(1900, list.m_entries[1].m_category);
  KxCategoryListDestroy(&list);
  std::string cut = CustomList({1900});
  // Dropping two bytes leaves one of the three in the last description, a short read.
  EXPECT_EQ(KX_ERROR_READ_FILE, LoadCustom(&list, cut.substr(0, cut.size() - 2)));
  KxCategoryListDestroy(&list);
  cut[0] = '\x10';  // 4096 entries in a few bytes
  EXPECT_EQ(KX_ERROR_READ_FILE, LoadCustom(&list, cut));
  // With no entries array left behind, the next LoadCustom may initialise the list again without a
  // destroy.
  EXPECT_EQ(nullptr, list.m_entries);
  // A count of zero is a valid, empty list, not an error.
  EXPECT_EQ(0, LoadCustom(&list, std::string(2, '\0')));
  EXPECT_EQ(0, list.m_size);
}

// Case does not matter, and an unknown name falls back to English. Null gives KX_LANG_END instead,
// so callers can tell it from an unknown name.
TEST(CategoryLanguageTest, Names) {
  EXPECT_EQ(KX_LANG_FRENCH, KxStringToLanguageConst("French"));
  EXPECT_EQ(KX_LANG_CHINESE, KxStringToLanguageConst("CHINESE"));
  EXPECT_EQ(KX_LANG_ENGLISH, KxStringToLanguageConst("spanish"));
  EXPECT_EQ(KX_LANG_END, KxStringToLanguageConst(nullptr));
}

}  // namespace
