/*
 * Saves lists of risk classes through KxDBSaver into a seeded broker and checks the committed
 * classes and category links. Seeding through fx.fx comes first, then fx.Connect(), then the save;
 * results are read from fx.Dump() or link by link through LinkOf. Besides adding, editing and
 * deleting classes, a table of six cases fixes what happens to the main role's own links when the
 * root gains or loses a category. The last test checks the ordering of records directly, without a
 * broker.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "KxDBSaverTestSupport.h"

using namespace kxsavertest;
using kstr::WebFilter::DBSaver::ValueClass_wt;
using kstr::WebFilter::DBSaver::ValueClasses_wt;

namespace {

ValueClass_wt RiskRecord(std::uint16_t id, const std::string& name, std::vector<std::uint16_t> categories,
                         const std::string& description = "") {
  ValueClass_wt r;
  r.id = id;
  r.name = kstr::LocString(kstr::LangID(), name);
  // Without a description the field keeps its default value, as in the seeded classes, so the
  // comparison sees no edit.
  if (!description.empty()) r.description = kstr::LocString(kstr::LangID(), description);
  r.categories = std::move(categories);
  return r;
}

// Root: categories 10-14 (14 added through the API), classes 1 "Legal"
// (10 and the API category 14) and 2 "Risky" (12). Super Administrator >
// Sales > Deep.
class RiskClassSaverTest : public ::testing::Test {
 protected:
  RiskClassSaverTest() {
    fx.fx.Root()
        .Category(10, "A")
        .Category(11, "B")
        .Category(12, "C")
        .Category(13, "D")
        .Category(14, "Api")
        .AddedByApi(14)
        .RiskClass(1, "Legal")
        .RiskClass(2, "Risky")
        .CatToRC(10, 1)
        .CatToRC(14, 1)
        .CatToRC(12, 2);
    fx.fx.Role("Super Administrator").SubRole("Sales");
    fx.fx.Role("Sales").SubRole("Deep");
  }

  // Lists what the database would hold for the seed. Category 14 is left out although the root
  // links it to class 1, because links to API categories are not compared.
  static ValueClasses_wt Seeded() { return {RiskRecord(1, "Legal", {10}), RiskRecord(2, "Risky", {12})}; }

  void Save(const ValueClasses_wt& classes) {
    KxDBSaver saver;
    saver.GetRiskClassRef() = classes;
    saver.SaveRiskClasses(7);
  }

  // "set", "unset" or "" for the role's own link of category/class.
  std::string LinkOf(const std::string& role, std::int32_t category, std::int32_t riskClass) {
    fx.Committed();
    MXE::CatToRCCollectionPtr links = fx.Role(role)->GetCatToRCs();
    for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetCategory()->GetExternalID() == category &&
          it.Current()->GetRiskClass()->GetExternalID() == riskClass) {
        return it.Current()->IsSet() ? "set" : "unset";
      }
    }
    return "";
  }

  SaverFixture fx;
};

TEST_F(RiskClassSaverTest, EqualUpToCategoryOrderAndApiLinksChangesNothing) {
  // A second ordinary link is needed here, since a list with a single ID has no order to vary.
  fx.fx.Root().CatToRC(11, 1);
  fx.Connect();
  const std::string before = fx.Dump();
  Save({RiskRecord(1, "Legal", {11, 10}), RiskRecord(2, "Risky", {12})});
  EXPECT_EQ(fx.Dump(), before) << "the same ids in another order are no edit; the API link counts for nothing";
}

TEST_F(RiskClassSaverTest, ANewDescriptionOrNameIsAnEditInPlace) {
  fx.Connect();
  fx.Committed();
  // Takes the first class of the collection, which is expected to be class 1, and remembers its
  // broker ID to tell an edit from a deletion followed by an addition.
  const auto id = fx.Role("Root")->GetRiskClasses()->GetIterator().Current()->GetID();
  const std::string before = fx.Dump();
  Save({RiskRecord(1, "Lawful", {10}, "Sites within the law"), RiskRecord(2, "Risky", {12})});

  const std::string after = fx.Dump();
  EXPECT_NE(after.find("risk class 1 Lawful Sites within the law"), std::string::npos) << after;
  auto first = fx.Role("Root")->GetRiskClasses();
  EXPECT_EQ(first->GetIterator().Current()->GetID(), id) << "not deleted and added";
  // Keeps only the lines that begin with " link ", because the line of the renamed class has to
  // differ between the two dumps.
  auto links = [](const std::string& dump) {
    std::string out;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" link ") == 0) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(links(after), links(before));
}

TEST_F(RiskClassSaverTest, ADeletedClassLosesItsLinksInEveryRoleFirst) {
  // Class 2 is linked at each level below the root, down to Deep, and in Sales by an unset link,
  // so the removal must reach the whole tree and both kinds of link. The link 10/1 has to survive.
  fx.fx.Role("Super Administrator").CatToRC(11, 2).CatToRC(10, 1);
  fx.fx.Role("Sales").CatToRC(12, 2, false);
  fx.fx.Role("Deep").CatToRC(13, 2);
  fx.Connect();
  Save({RiskRecord(1, "Legal", {10})});

  const std::string dump = fx.Dump();
  // Link lines show the category, a slash and the class, so this text would reveal a leftover link
  // to class 2 in any role.
  EXPECT_EQ(dump.find("/2"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("risk class 2"), std::string::npos) << dump;
  EXPECT_EQ(LinkOf("Super Administrator", 10, 1), "set") << "links to other classes stay";
}

TEST_F(RiskClassSaverTest, ANewClassIsLinkedToItsKnownCategories) {
  fx.Connect();
  ValueClasses_wt db = Seeded();
  // Category 999 does not exist and must be skipped without stopping the save.
  db.push_back(RiskRecord(3, "New", {11, 13, 999}, "Fresh"));
  Save(db);
  EXPECT_EQ(LinkOf("Root", 11, 3), "set");
  EXPECT_EQ(LinkOf("Root", 13, 3), "set");
  EXPECT_NE(fx.Dump().find("risk class 3 New Fresh"), std::string::npos);
}

TEST_F(RiskClassSaverTest, AnEmptyDatabaseListLeavesEverythingAlone) {
  fx.Connect();
  const std::string before = fx.Dump();
  kxtest::LogCapture log("FilteringService.Database.DBSaver.RiskClasses", kstr::diag::LV_DEBUG);
  Save({});
  EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG,
                      "DB Risk Classes list is empty.  Leaving all existing risk class info alone."));
  EXPECT_EQ(fx.Dump(), before);
}

// The main role (Super Administrator) keeps its effective membership.
enum class MainLink { Set, Unset, None };
// One row of the table: whether the root gains or loses the pair, the main role's own link before
// the save, and what LinkOf must return for it afterwards.
struct MainRoleCase {
  bool gained;
  MainLink before;
  const char* after;
};

// Readable case names in the test output.
std::string MainRoleCaseName(const ::testing::TestParamInfo<MainRoleCase>& info) {
  // Indexed by the value of MainLink, so the names must stay in the order of the enumerators.
  static const char* const kBefore[] = {"Set", "Unset", "None"};
  return std::string(info.param.gained ? "Gained" : "Lost") + "_" + kBefore[static_cast<int>(info.param.before)];
}

class RiskClassMainRoleTest : public RiskClassSaverTest, public ::testing::WithParamInterface<MainRoleCase> {};

TEST_P(RiskClassMainRoleTest, FollowsTheTable) {
  const MainRoleCase c = GetParam();
  // Category 11 and class 1: the database gains it, or loses it from the root.
  if (!c.gained) fx.fx.Root().CatToRC(11, 1);
  if (c.before != MainLink::None) fx.fx.Role("Super Administrator").CatToRC(11, 1, c.before == MainLink::Set);
  fx.Connect();
  {
    // Debug level is needed because the main role's list is printed only when debug logging is
    // enabled.
    kxtest::LogCapture log("FilteringService.Database.DBSaver.RiskClasses", kstr::diag::LV_DEBUG);
    Save({RiskRecord(1, "Legal", c.gained ? std::vector<std::uint16_t>{10, 11} : std::vector<std::uint16_t>{10}),
          RiskRecord(2, "Risky", {12})});
    EXPECT_TRUE(log.Contains("SA Risk Classes"));
  }
  EXPECT_EQ(LinkOf("Root", 11, 1), c.gained ? "set" : "");
  EXPECT_EQ(LinkOf("Super Administrator", 11, 1), c.after);
  EXPECT_EQ(LinkOf("Root", 10, 1), "set");
}

// Gained: a set link becomes redundant and goes, an unset one stays as a withdrawal, and no link
// stays no link because the pair is now inherited. Lost: a set link stays, an unset one has
// nothing left to withdraw and goes, and a missing one is written as set so that the inherited
// membership is kept.
INSTANTIATE_TEST_SUITE_P(Table, RiskClassMainRoleTest,
                         ::testing::Values(MainRoleCase{true, MainLink::Set, ""},
                                           MainRoleCase{true, MainLink::Unset, "unset"},
                                           MainRoleCase{true, MainLink::None, ""},
                                           MainRoleCase{false, MainLink::Set, "set"},
                                           MainRoleCase{false, MainLink::Unset, ""},
                                           MainRoleCase{false, MainLink::None, "set"}),
                         MainRoleCaseName);

TEST(RiskClassSaverNoSubRoleTest, RootChangesAreWrittenWithOneWarning) {
  SaverFixture fx;
  fx.fx.Root().Category(10, "A").Category(11, "B").RiskClass(1, "Legal").CatToRC(10, 1);
  // The fixture creates this role, so it has to be deleted to leave the root without a sub-role.
  fx.fx.Role("Super Administrator").Get()->Delete();
  fx.Connect();
  kxtest::LogCapture log("FilteringService.Database.DBSaver.RiskClasses", kstr::diag::LV_DEBUG);
  KxDBSaver saver;
  // Class 1 trades category 10 for 11, and this edit is what makes the saver look for the main
  // role. Adding class 2 alone would not bring up the warning.
  saver.GetRiskClassRef() = {RiskRecord(1, "Legal", {11}), RiskRecord(2, "Other", {10})};
  saver.SaveRiskClasses(7);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "no sub-role"));
  EXPECT_FALSE(log.Contains("SA Risk Classes"));
  const std::string dump = fx.Dump();
  // The line break in the pattern keeps 11/1 from matching a longer class number such as 11/12.
  EXPECT_NE(dump.find(" link 11/1\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" link 10/1\n"), std::string::npos) << dump;
}

// A list that is the beginning of another comes first, and otherwise the first difference decides,
// so {1, 9} comes before {2} despite its length. 65535 must come after 2, which a signed 16-bit
// comparison would reverse. Equal records must give false, as a strict ordering requires.
TEST(RiskClassCompareTest, CategoryListsOrderAsUnsignedSequences) {
  auto before = [](std::vector<std::uint16_t> a, std::vector<std::uint16_t> b) {
    return KxDBSaverRiskClasses::compareRiskClass(RiskRecord(1, "X", std::move(a)), RiskRecord(1, "X", std::move(b)));
  };
  EXPECT_TRUE(before({3, 4}, {3, 4, 5}));
  EXPECT_FALSE(before({3, 4, 5}, {3, 4}));
  EXPECT_TRUE(before({1, 9}, {2}));
  EXPECT_TRUE(before({2}, {65535}));
  EXPECT_FALSE(before({3, 4}, {3, 4}));
}

}  // namespace
