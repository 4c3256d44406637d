#include <gtest/gtest.h>

#include "ICategoryDisposition.h"
#include "ICategorySet.h"
#include "KxApplication.h"
#include "KxDBSaverTestSupport.h"
#include "PolicyClientTestHooks.h"
#include "ScopedSingleton.h"

using namespace kxsavertest;
using kstr::WebFilter::DBSaver::Category_wt;
using kstr::WebFilter::DBSaver::CategoryList_wt;
typedef MXE::CategoryDisposition CD;
typedef MXE::ICategorySet Set;

namespace {

// A record equal to what the seeds below give the broker for `number`.
Category_wt Seeded(std::uint16_t number, const std::string& name, std::uint16_t parent = 0) {
  Category_wt c;
  c.categoryNumber = number;
  c.parentCategory = parent;
  c.categoryName = kstr::LocString(kstr::LangID(), name);
  c.reputation = MXE::ICategory::kNoReputation;
  return c;
}

// Root (with "User-Defined" 64) > Super Administrator > Sales > Deep, each
// with a template and sets; the root role has a set in every mode.
class CategorySaverTest : public ::testing::Test {
 protected:
  CategorySaverTest() {
    fx.fx.Root()
        .Category(64, "User-Defined")
        .CategorySetTemplate("Root template")
        .CategorySet("Normal", Set::Normal)
        .CategorySet("Default", Set::Default)
        .CategorySet("PermitAll", Set::PermitAll)
        .CategorySet("BlockAll", Set::BlockAll)
        .CategorySet("Monitor", Set::MonitorOnly)
        .CategoryEntry("BlockAll", 64, CD(CD::Permit, {}, false, {}));
    fx.fx.Role("Super Administrator").CategorySetTemplate("SA template").CategorySet("SA set").SubRole("Sales");
    fx.fx.Role("Sales").CategorySetTemplate("Sales template").CategorySet("Sales set", Set::Default).SubRole("Deep");
    fx.fx.Role("Deep").CategorySetTemplate("Deep template").CategorySet("Deep set");
  }

  // Saves the categories of `list` plus the seeded "User-Defined".
  void SaveCategories(CategoryList_wt list, bool keepUserDefined = true) {
    KxDBSaver saver;
    if (keepUserDefined) list.push_back(Seeded(64, "User-Defined"));
    saver.GetCategoryRef() = list;
    saver.SaveCategories(7);
  }

  const CD* Entry(const std::string& role, const std::string& set, std::int32_t category) {
    auto r = fx.Role(role);
    auto c = fx.Category(category);
    if (!r || !c) return nullptr;
    if (set.empty()) {
      m_map = r->GetCategorySetTemplate()->GetMap();
    } else {
      for (auto it = r->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == set) m_map = it.Current()->GetMap();
      }
    }
    return m_map.Find(*c);
  }

  std::vector<FakeAlerting::Alert> Alerts() { return fx.alerting.Alerts(); }

  SaverFixture fx;
  MXE::CategoryMap m_map;
};

TEST_F(CategorySaverTest, NewChildFindsItsNewParentAndAChildWithoutParentIsSkipped) {
  kxtest::LogCapture log("FilteringService.Database.DBSaver");
  fx.Connect();
  SaveCategories({Record(100, "Child", 101), Record(101, "Parent"), Record(102, "Orphan", 555)});

  fx.Committed();
  ASSERT_TRUE(fx.Category(101));
  ASSERT_TRUE(fx.Category(100));
  EXPECT_EQ(fx.Category(100)->GetParent()->GetExternalID(), 101);
  EXPECT_EQ(fx.Category(100)->GetDescription(), "Child sites");
  EXPECT_EQ(fx.Category(100)->GetReputation(), 40);
  EXPECT_FALSE(fx.Category(102));
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Category not found: 555"));

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_cat_added");
  ASSERT_EQ(alerts[0].parameters.size(), 1u);
  EXPECT_EQ(alerts[0].parameters[0], "\n  Parent - \n  Child - ") << "parent first, no orphan";
}

TEST_F(CategorySaverTest, NewCategoriesGetTheirDispositionInThreeTiersOfRoles) {
  fx.Connect();
  struct Case {
    std::uint16_t initialDisp;
    CD::Action action;
  } cases[] = {{0, CD::Block}, {1, CD::Block}, {2, CD::Quota}, {3, CD::Continue}, {4, CD::Permit}, {7, CD::Block}};
  CategoryList_wt list;
  for (const Case& c : cases) list.push_back(Record(110 + c.initialDisp, "New", 0, c.initialDisp));
  SaveCategories(list);

  fx.Committed();
  for (const Case& c : cases) {
    const std::int32_t number = 110 + c.initialDisp;
    SCOPED_TRACE("initialDisp " + std::to_string(c.initialDisp));
    for (const char* set : {"", "Normal", "Default"}) {
      const CD* d = Entry("Root", set, number);
      ASSERT_TRUE(d) << "root " << set;
      EXPECT_EQ(d->GetAction(), static_cast<std::uint32_t>(c.action));
      EXPECT_EQ(d->GetBandwidth().GetBlockType(), 0u);
      EXPECT_TRUE(d->GetBandwidth().GetUseDefaultBandwidth());
      EXPECT_EQ(d->GetBandwidth().GetLimit(), 50u);
      EXPECT_FALSE(d->GetBlockKeywords());
    }
    for (const auto& [role, set] : std::vector<std::pair<std::string, std::string>>{
             {"Super Administrator", ""}, {"Super Administrator", "SA set"}, {"Sales", ""}, {"Sales", "Sales set"}}) {
      const CD* d = Entry(role, set, number);
      ASSERT_TRUE(d) << role << " " << set;
      EXPECT_EQ(d->GetAction(), static_cast<std::uint32_t>(c.action));
      EXPECT_FALSE(d->GetBandwidth().GetUseDefaultBandwidth());
      EXPECT_EQ(d->GetBandwidth().GetLimit(), 0u);
    }
    EXPECT_FALSE(Entry("Deep", "", number)) << "a sub-role of a sub-role gets nothing";
    EXPECT_FALSE(Entry("Deep", "Deep set", number));
    for (const char* set : {"PermitAll", "BlockAll", "Monitor"}) EXPECT_FALSE(Entry("Root", set, number)) << set;
  }
  EXPECT_TRUE(Entry("Root", "BlockAll", 64)) << "the sets left alone keep their entries";
}

TEST_F(CategorySaverTest, AMatchingDispositionIsReusedElseOneIsMadePerRoleAndAction) {
  const MXE::BandwidthOptimization rootBandwidth(0, true, 50);
  fx.fx.Root()
      .Disposition("with file types", CD::Block, false, rootBandwidth, {3})
      .Disposition("keywords", CD::Block, true, rootBandwidth)
      .Disposition("Mine", CD::Block, false, rootBandwidth);
  fx.Connect();
  SaveCategories({Record(120, "A", 0, 0), Record(121, "B", 0, 0), Record(122, "C", 0, 4)});

  fx.Committed();
  auto names = [&](const std::string& role) {
    std::vector<std::string> out;
    for (auto it = fx.Role(role)->GetCategoryDispositions()->GetIterator(); !it.AtEnd(); it.Next()) {
      out.push_back(it.Current()->GetName() + ":" + std::to_string(it.Current()->GetAction()));
    }
    return out;
  };
  EXPECT_EQ(names("Root"), (std::vector<std::string>{"with file types:1", "keywords:1", "Mine:1", ":0"}));
  EXPECT_EQ(names("Super Administrator"), (std::vector<std::string>{":1", ":0"}));
  EXPECT_EQ(names("Sales"), (std::vector<std::string>{":1", ":0"}));
  EXPECT_TRUE(names("Deep").empty());
}

TEST_F(CategorySaverTest, UpdatesWriteOnlyWhatChangedAndLeaveApiCategoriesAlone) {
  fx.fx.Root()
      .Category(130, "News")
      .CategoryDetails(130, 0, MXE::ICategory::kNoReputation, "old")
      .Category(131, "Sub", 130)
      .Category(132, "Api")
      .AddedByApi(132);
  fx.Connect();
  const std::string before = fx.Dump();

  Category_wt news = Seeded(130, "News");
  news.categoryDescription = kstr::LocString(kstr::LangID(), "new");
  SaveCategories({news, Seeded(131, "Sub", 0)});

  const std::string after = fx.Dump();
  auto line = [](const std::string& dump, const std::string& prefix) {
    auto at = dump.find(prefix);
    return at == std::string::npos ? std::string() : dump.substr(at, dump.find('\n', at) - at);
  };
  EXPECT_EQ(line(before, "category 130"), "category 130 News parent 0 old");
  EXPECT_EQ(line(after, "category 130"), "category 130 News parent 0 new");
  EXPECT_EQ(line(after, "category 131"), "category 131 Sub parent 0 ") << "now top-level";
  EXPECT_EQ(line(after, "category 132"), line(before, "category 132")) << "the API's category is not deleted";

  // A database record with the API category's number is not the
  // database's to add: it is left out and the rest of the save goes on.
  kxtest::LogCapture log("FilteringService.Database.DBSaver.Categories");
  Category_wt sub = Seeded(131, "Sub");
  SaveCategories({news, sub, Record(132, "Api again")});
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Category 132 is held by a category the database does not own: not added"));
  EXPECT_EQ(line(fx.Dump(), "category 132"), line(before, "category 132"));
  EXPECT_EQ(line(fx.Dump(), "category 131"), "category 131 Sub parent 0 ");
}

TEST_F(CategorySaverTest, AnEmptyDatabaseListReadsNothing) {
  kxtest::LogCapture log("FilteringService.Database.DBSaver.Categories");
  fx.Connect();
  fx.fx.ThrowOnNext<kstr::PolicyBroker::InvalidOperation>("GetAllObjects");
  SaveCategories({}, false);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Database Cateogry list is empty."));
  EXPECT_THROW(fx.Committed().GetAllObjects<MXE::ICategory>()->GetCount(), kstr::PolicyBroker::InvalidOperation)
      << "the injected fault was still armed";
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(fx.alertingService->Created(), 0) << "no proxy bound";
}

// The database lists categories by position; a position without one is
// numbered 65535 and is no category: never added, and a list of nothing
// else is empty.
TEST_F(CategorySaverTest, EmptyPositionsAreNoCategories) {
  kxtest::LogCapture log("FilteringService.Database.DBSaver.Categories");
  fx.Connect();
  const Category_wt empty = Record(65535, "");
  SaveCategories({Record(1, "Adult"), empty, empty, Record(4, "News")});
  fx.Committed();
  EXPECT_TRUE(fx.Category(1));
  EXPECT_TRUE(fx.Category(4));
  EXPECT_FALSE(fx.Category(65535));
  EXPECT_FALSE(log.Has(kstr::diag::LV_WARN, "Category 65535 is held by a category the database does not own: not added"));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].parameters.at(0).find("65535"), std::string::npos) << Alerts()[0].parameters.at(0);

  SaveCategories({empty, empty}, false);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Database Cateogry list is empty."));
  fx.Committed();
  EXPECT_TRUE(fx.Category(1)) << "an all-empty list deletes nothing";
}

TEST_F(CategorySaverTest, DeletingMovesADelegatedChildAndDeletesTheRootRolesChild) {
  kxtest::LogCapture log("FilteringService.Database.DBSaver.Categories");
  fx.fx.Root().Category(140, "Top").Category(141, "Own child", 140);
  fx.fx.Role("Sales").ChildCategory(142, "Custom", 140);
  fx.Connect();
  SaveCategories({});

  fx.Committed();
  EXPECT_FALSE(fx.Category(140));
  EXPECT_FALSE(fx.Category(141));
  ASSERT_TRUE(fx.Category(142));
  EXPECT_EQ(fx.Category(142)->GetParent()->GetExternalID(), 64);
  EXPECT_EQ(fx.events.ArgsOf(0x10010001), "Custom Category: \"Custom\" moved to Category \"User-Defined\".");
  EXPECT_TRUE(fx.events.HasEvent(0x10010001, 0x15B8000));
  EXPECT_TRUE(log.Has(kstr::diag::LV_INFO, "Category not found: 141")) << "deleted with its parent already";

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alertId, "mxe_system_db_updated");
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_cat_removed");
  EXPECT_FALSE(alerts[0].withModes);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Own child\n  Top"});
  EXPECT_EQ(fx.events.ArgsOf(0x115B0003), "Own child | 141");
}

// What the database does not own is never deleted: "User-Defined" (not in
// the database list), custom numbers, and a custom child of a vanished
// category, which moves under "User-Defined" instead.
TEST_F(CategorySaverTest, CategoriesTheDatabaseDoesNotOwnAreKept) {
  fx.fx.Root()
      .Category(140, "Top")
      .Category(141, "Own child", 140)
      .Category(1900, "Root custom", 140)
      .Category(1901, "Root custom top");
  fx.fx.Role("Sales").ChildCategory(142, "Custom", 140);
  fx.Connect();
  SaveCategories({Record(1, "Other")}, false);

  fx.Committed();
  EXPECT_FALSE(fx.Category(140));
  EXPECT_FALSE(fx.Category(141));
  ASSERT_TRUE(fx.Category(64));
  for (std::int32_t moved : {142, 1900}) {
    ASSERT_TRUE(fx.Category(moved)) << moved;
    EXPECT_EQ(fx.Category(moved)->GetParent()->GetExternalID(), 64) << moved;
  }
  ASSERT_TRUE(fx.Category(1901));
  EXPECT_TRUE(fx.Category(1));
}

TEST_F(CategorySaverTest, DeletingRemovesEveryReference) {
  fx.fx.Root()
      .Category(150, "Gone")
      .RiskClass(1, "Risk one")
      .RiskClass(2, "Risk two")
      .CatToRC(150, 1)
      .CatToRC(150, 2)
      .CatToRC(64, 1)
      .CategoryEntry("BlockAll", 150, CD(CD::Block, {}, false, {}))
      .CategoryEntry("", 150, CD(CD::Block, {}, false, {}));
  fx.fx.Role("Sales")
      .Keyword(150)
      .UnfilteredUrl(150, "www.example.com")
      .RecategorizedUrl(150, {"www.example.org"})
      .CategoryNotification(150)
      .Keyword(64)
      .CatToRC(150, 2, false);
  fx.Connect();
  SaveCategories({});

  const std::string dump = fx.Dump();
  EXPECT_EQ(dump.find("category 150"), std::string::npos);
  EXPECT_EQ(dump.find("keyword 150"), std::string::npos);
  EXPECT_EQ(dump.find("unfiltered"), std::string::npos);
  EXPECT_EQ(dump.find("recategorized"), std::string::npos);
  EXPECT_EQ(dump.find("notification"), std::string::npos);
  EXPECT_NE(dump.find("keyword 64"), std::string::npos) << "other categories' references stay";
  EXPECT_EQ(dump.find("link 150/"), std::string::npos) << dump;
  EXPECT_NE(dump.find("link 64/1"), std::string::npos);
  EXPECT_EQ(dump.find("150="), std::string::npos) << "set and template entries removed: " << dump;
}

// Each kind of referrer is walked once per deleted category, however many
// refer to it: the view is queried as often for 40 keywords and unfiltered
// URLs as for one of each.
TEST_F(CategorySaverTest, DeletionQueriesTheViewIndependentlyOfTheReferenceCount) {
  fx.fx.Root().Category(150, "Few").Category(151, "Many");
  fx.fx.Role("Sales").Keyword(150).UnfilteredUrl(150, "few.example");
  for (int i = 0; i < 20; ++i) fx.fx.Role("Sales").Keyword(151).UnfilteredUrl(151, "u" + std::to_string(i) + ".example");
  fx.Connect();
  auto queries = [this](const CategoryList_wt& kept) {
    int count = 0;
    for (int i = 0; i < 1000; ++i) kstr::PolicyBroker::test::ArmFault("GetAllObjects", [&count] { ++count; });
    SaveCategories(kept);
    kstr::PolicyBroker::test::ClearFaults();
    return count;
  };
  const int few = queries({Seeded(151, "Many")});
  const int many = queries({});
  EXPECT_EQ(few, many);
  const std::string dump = fx.Dump();
  EXPECT_EQ(dump.find("keyword 15"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("unfiltered"), std::string::npos) << dump;
}

class CategoryAlertTest : public CategorySaverTest {
 protected:
  CategoryAlertTest() {
    fx.fx.Root()
        .LoggingDisposition(1025, "Block", "Bloquer")
        .LoggingDisposition(1026, "Permit", "Autoriser")
        .LoggingDisposition(1040, "Continue", "Continuer")
        .LoggingDisposition(1043, "Quota", "Quota")
        .LoggingDisposition(1049, "Other");
  }
};

TEST_F(CategoryAlertTest, AddedCategoriesAreListedWithTheirDisposition) {
  fx.Connect();
  SaveCategories({Record(160, "Games", 0, 4), Record(161, "Odd", 0, 1)});

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alertId, "mxe_system_db_updated");
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_cat_added");
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Games - Permit\n  Odd - "});
  EXPECT_EQ(alerts[0].productModes, std::vector<std::string>{"mxe_product_mode_tessarine"});
  EXPECT_TRUE(fx.events.HasEvent(0x115B0001, 0x15B8000));
  EXPECT_EQ(fx.events.ArgsOf(0x115B0001), "Games | 160 | Permit | 4");
}

TEST_F(CategoryAlertTest, OtherLanguagesLogTheEnglishBesideAndTheLaterNameWins) {
  fx.fx.Role("Super Administrator").LoggingDisposition(1025, "Blocked", "Bloqué");
  fx.Connect();
  KxQRMSvrIniParameters::setKestrionLanguage(KxLanguages::fr);
  Category_wt games = Record(160, "Games", 0, 0);
  games.categoryName.Set(kstr::LangID::FromKestrion(KxLanguages::fr), "Jeux");
  SaveCategories({games});

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  Jeux - Bloqué"});
  EXPECT_EQ(fx.events.ArgsOf(0x115B0001), "Jeux (Games) | 160 | Bloqué (Blocked) | 0");
}

TEST_F(CategoryAlertTest, WithoutAnApplicationObjectAlertsAreSentUnlogged) {
  fx.Connect();
  kxtest::ScopedSingleton<KxApplication> none(nullptr);
  SaveCategories({Record(160, "Games", 0, 4)});
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_TRUE(fx.events.Events().empty());
}

TEST_F(CategoryAlertTest, AFailedAlertPassIsReportedAndTheWriteStays) {
  kxtest::LogCapture log("FilteringService.Database.DBSaver");
  fx.Connect();
  fx.alertingService.reset();
  EXPECT_NO_THROW(SaveCategories({Record(160, "Games", 0, 4)}));
  fx.Committed();
  EXPECT_TRUE(fx.Category(160)) << "committed before the alerts";
  EXPECT_TRUE(log.Contains("No Factory found for the specified Service"));
}

}  // namespace
