/*
 * Checks how KxCompareVectors splits a broker list and a database list, with the real comparators
 * of the category and file-type savers. The tables hold small lists; the Compare overload for the
 * list type runs the split and renders its three outputs as strings, which ExpectSplit matches
 * with the expected ones. Comparing strings pins down the order of the records as well as their
 * numbers and names.
 */
#include "KxCompareVectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxDBSaverCategories.h"
#include "KxDBSaverFileTypes.h"

using namespace kstr::WebFilter::DBSaver;

namespace {

Category_wt Cat(std::uint16_t number, const std::string& name, std::uint16_t initialDisp = 0) {
  Category_wt c;
  c.categoryNumber = number;
  c.categoryName = kstr::LocString(kstr::LangID(), name);
  c.initialDisp = initialDisp;
  return c;
}

FileType_wt Type(std::int16_t id, const std::string& name, std::vector<std::string> extensions = {}) {
  FileType_wt t;
  t.fileTypeId = id;
  t.fileTypeName = kstr::LocString(kstr::LangID(), name);
  t.extensions = std::move(extensions);
  return t;
}

// number:name per record, for readable expectations.
std::string Show(const CategoryList_wt& list) {
  std::string out;
  for (const Category_wt& c : list) out += std::to_string(c.categoryNumber) + ":" + c.categoryName.Get() + " ";
  return out;
}
std::string Show(const FileTypeList_wt& list) {
  std::string out;
  for (const FileType_wt& t : list) out += std::to_string(t.fileTypeId) + ":" + t.fileTypeName.Get() + " ";
  return out;
}

// The outputs as Show renders them. A record ends in a space, so numbers 3 and 5 read "3:c 5:e ",
// and an empty list is the empty string.
struct Split {
  std::string added, deleted, edited;
};

Split Compare(const CategoryList_wt& broker, const CategoryList_wt& database) {
  // Stale outputs must be replaced, not appended to.
  CategoryList_wt added{Cat(999, "stale")}, deleted{Cat(999, "stale")}, edited{Cat(999, "stale")};
  KxCompareVectors(broker, database, &KxDBSaverCategories::compareCategory, &KxDBSaverCategories::compareCategoryLite,
                   added, deleted, edited);
  return {Show(added), Show(deleted), Show(edited)};
}

Split Compare(const FileTypeList_wt& broker, const FileTypeList_wt& database) {
  FileTypeList_wt added{Type(999, "stale")}, deleted{Type(999, "stale")}, edited{Type(999, "stale")};
  KxCompareVectors(broker, database, &KxDBSaverFileTypes::CompareFileTypesAndExtension,
                   &KxDBSaverFileTypes::CompareFileTypes, added, deleted, edited);
  return {Show(added), Show(deleted), Show(edited)};
}

template <class List>
struct Case {
  const char* what;
  List broker, database;
  Split want;
};

// Uses EXPECT rather than ASSERT, so one bad case still reports its other outputs and the cases
// after it.
void ExpectSplit(const Split& got, const Split& want, const char* what) {
  EXPECT_EQ(got.added, want.added) << what;
  EXPECT_EQ(got.deleted, want.deleted) << what;
  EXPECT_EQ(got.edited, want.edited) << what;
}

TEST(KxCompareVectorsTest, CategoriesSplitIntoAddedDeletedAndEdited) {
  // In the mixed case 1:a is equal on both sides and drops out. That leaves 2:b and 3:c from the
  // broker against 2:B and 4:d from the database; number 2 is in both, so 2:B is edited, 3:c
  // deleted and 4:d added.
  const Case<CategoryList_wt> cases[] = {
      {"both empty", {}, {}, {"", "", ""}},
      {"broker empty: all added, sorted", {}, {Cat(9, "i"), Cat(3, "c"), Cat(5, "e")}, {"3:c 5:e 9:i ", "", ""}},
      {"database empty: all deleted", {Cat(4, "d"), Cat(2, "b")}, {}, {"", "2:b 4:d ", ""}},
      {"new name: edited with the database's values", {Cat(7, "old")}, {Cat(7, "new")}, {"", "", "7:new "}},
      {"initialDisp alone differs: nothing", {Cat(7, "same", 0)}, {Cat(7, "same", 4)}, {"", "", ""}},
      {"mixed, any order",
       {Cat(3, "c"), Cat(1, "a"), Cat(2, "b")},
       {Cat(4, "d"), Cat(2, "B"), Cat(1, "a")},
       {"4:d ", "3:c ", "2:B "}},
  };
  for (const auto& c : cases) ExpectSplit(Compare(c.broker, c.database), c.want, c.what);
}

TEST(KxCompareVectorsTest, RecordsOfOneNumberPairOneForOne) {
  // The single database record pairs with one of the two broker records, and the other is left as
  // deleted. Both have number 5, so liteCompare cannot tell them apart and std::sort may leave
  // either one first.
  Split got = Compare({Cat(5, "a"), Cat(5, "b")}, {Cat(5, "c")});
  EXPECT_EQ(got.added, "");
  EXPECT_EQ(got.edited, "5:c ");
  EXPECT_TRUE(got.deleted == "5:a " || got.deleted == "5:b ") << "which one pairs is open: " << got.deleted;

  // The reverse: one of 5:a and 5:b becomes edited and the other added. As either may pair, the
  // joined length is checked, 4 + 4 = 8 characters.
  got = Compare({Cat(5, "c")}, {Cat(5, "a"), Cat(5, "b")});
  EXPECT_EQ(got.deleted, "");
  EXPECT_EQ(got.edited.size() + got.added.size(), std::string("5:a 5:b ").size());
}

TEST(KxCompareVectorsTest, FileTypesCompareExtensionsIgnoringCase) {
  // File type ids are signed, so -3 has to sort before 6 in the last case.
  const Case<FileTypeList_wt> cases[] = {
      {"both empty", {}, {}, {"", "", ""}},
      {"case only", {Type(1, "Docs", {"PDF", "Doc"})}, {Type(1, "Docs", {"pdf", "doc"})}, {"", "", ""}},
      {"other extension: edited", {Type(1, "Docs", {"pdf"})}, {Type(1, "Docs", {"txt"})}, {"", "", "1:Docs "}},
      {"more extensions: edited", {Type(1, "Docs", {"pdf"})}, {Type(1, "Docs", {"pdf", "doc"})}, {"", "", "1:Docs "}},
      {"added and deleted, sorted",
       {Type(-2, "neg"), Type(8, "eight")},
       {Type(6, "six"), Type(-3, "negthree")},
       {"-3:negthree 6:six ", "-2:neg 8:eight ", ""}},
  };
  for (const auto& c : cases) ExpectSplit(Compare(c.broker, c.database), c.want, c.what);
}

}  // namespace
