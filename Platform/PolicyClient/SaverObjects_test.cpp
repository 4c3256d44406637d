/*
 * Covers the edits that a saver of the web-filtering model makes through one view: adding
 * dispositions, assigning them, removing links and deleting objects. The first test makes them all
 * in the working copy, checks that lists and maps follow at once, and then reverts to the seeded
 * state. The second commits its edits and reads them back through another workspace. Both start
 * from a seed that View commits before it opens the view.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "ICatToRC.h"
#include "ICategoryDisposition.h"
#include "ICategoryNotification.h"
#include "IFileType.h"
#include "IKeyword.h"
#include "IUnfilteredUrl.h"
#include "IWebFiltering.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

class SaverObjectsTest : public ::testing::Test {
 protected:
  // The seed has to be committed before the view is made, as the view shows the state the broker
  // had by then. The workspace is kept for further calls.
  IViewPtr View() {
    m_broker.CommitSeed();
    if (!m_ws) m_ws = m_broker.NewWorkspace();
    return m_ws->CreateView(IWorkspace::LatestView);
  }
  static refcnt_ptr<IRole> Root(const IView& view) {
    return view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  }
  // Finds a category by its external number, not by its object ID; null if the view has none with
  // that number.
  static refcnt_ptr<ICategory> Cat(const IView& view, std::int32_t number) {
    for (auto it = view.GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == number) return it.Current();
    }
    return {};
  }

  kxtest::BrokerFixture m_broker;
  IWorkspacePtr m_ws;
};

// What the database saver relies on within one view: new objects show at
// once, deleted objects and removed links leave at once, Revert restores.
TEST_F(SaverObjectsTest, ChangesShowAtOnceWithinTheViewAndRevertUndoesThem) {
  m_broker.Root()
      .Category(10, "News")
      .Category(11, "Sports")
      .RiskClass(1, "One")
      .RiskClass(2, "Two")
      .CatToRC(10, 1)
      .CatToRC(10, 2)
      .CatToRC(11, 1)
      .CategorySetTemplate("tpl")
      .CategorySet("set", ICategorySet::BlockAll)
      .Keyword(10)
      .UnfilteredUrl(10, "www.example.com")
      .CategoryNotification(10);
  IViewPtr view = View();
  refcnt_ptr<IRole> root = Root(*view);
  refcnt_ptr<ICategory> news = Cat(*view, 10);

  refcnt_ptr<ICategoryDisposition> d =
      root->AddCategoryDisposition(kstr::LocString(), CategoryDisposition::Quota, true, BandwidthOptimization(2, true, 9));
  ASSERT_EQ(root->GetCategoryDispositions()->GetCount(), 1u);
  // The list must give back the very object that Add returned, or edits through one handle would
  // not show through the other.
  EXPECT_EQ(root->GetCategoryDispositions()->GetIterator().Current().get(), d.get()) << "one instance per view";
  EXPECT_EQ(d->GetAction(), CategoryDisposition::Quota);
  EXPECT_TRUE(d->GetBlockKeywords());
  EXPECT_EQ(d->GetBandwidth().GetLimit(), 9u);
  EXPECT_TRUE(d->GetBlockedFileTypes().empty());

  refcnt_ptr<ICategorySet> set = root->GetCategorySets()->GetIterator().Current();
  // Assigns one disposition to the same category in both the set and the template, so that the
  // removal below can show that their maps are independent.
  set->AssignDisposition(*news, *d);
  root->GetCategorySetTemplate()->AssignDisposition(*news, *d, 0);
  ASSERT_TRUE(set->GetMap().Contains(*news));
  EXPECT_EQ(set->GetMap().Find(*news)->GetAction(), static_cast<std::uint32_t>(CategoryDisposition::Quota));
  set->RemoveEntryFor(*news);
  EXPECT_FALSE(set->GetMap().Contains(*news));
  EXPECT_TRUE(root->GetCategorySetTemplate()->GetMap().Contains(*news));

  // Two links of the category: removing one by one leaves the other's pair.
  std::vector<refcnt_ptr<ICatToRC>> links;
  CatToRCCollectionPtr own = root->GetCatToRCs();
  // Collects the handles before anything is removed, so the loop does not walk a list that changes
  // under it.
  for (auto it = own->GetIterator(); !it.AtEnd(); it.Next()) links.push_back(it.Current());
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1]->GetOwner().get(), root.get());
  // The links in seed order are (10,1), (10,2), (11,1). Removing index 1 and then index 0 takes
  // out both of category 10 and leaves the one of category 11.
  root->RemoveCatToRC(*links[1]);
  root->RemoveCatToRC(*links[0]);
  ASSERT_EQ(root->GetCatToRCs()->GetCount(), 1u);
  EXPECT_EQ(root->GetCatToRCs()->GetIterator().Current()->GetCategory()->GetExternalID(), 11);
  // The handle outlives the link. Removing it a second time must throw and leave the remaining
  // link alone.
  EXPECT_THROW(root->RemoveCatToRC(*links[0]), IllegalOperation) << "gone already";

  view->GetAllObjects<IKeyword>()->GetIterator().Current()->Delete();
  view->GetAllObjects<IUnfilteredUrl>()->GetIterator().Current()->Delete();
  view->GetAllObjects<ICategoryNotification>()->GetIterator().Current()->Delete();
  EXPECT_EQ(view->GetAllObjects<IKeyword>()->GetCount(), 0u);
  EXPECT_EQ(view->GetAllObjects<IUnfilteredUrl>()->GetCount(), 0u);
  EXPECT_EQ(view->GetAllObjects<ICategoryNotification>()->GetCount(), 0u);

  // Undoes every edit of this view since the seed. The handles root and news stay usable and show
  // the committed state again.
  view->Revert(0);
  // Back to the three seeded links, while the disposition, which was never committed, is gone.
  EXPECT_EQ(root->GetCatToRCs()->GetCount(), 3u);
  EXPECT_EQ(root->GetCategoryDispositions()->GetCount(), 0u);
  EXPECT_EQ(view->GetAllObjects<IKeyword>()->GetCount(), 1u);
  EXPECT_EQ(view->GetAllObjects<IUnfilteredUrl>()->GetIterator().Current()->GetUrl(), "www.example.com");
  EXPECT_FALSE(root->GetCategorySetTemplate()->GetMap().Contains(*news));
}

TEST_F(SaverObjectsTest, SaverObjectsSurviveTheCommit) {
  m_broker.Root().Category(10, "News").LoggingDisposition(1025, "Block", "Bloquer");
  IViewPtr view = View();
  refcnt_ptr<IRole> root = Root(*view);
  root->AddFileType(kstr::LocString(kstr::LangID(), "Docs"), 3, {"pdf", "doc"});
  // The blocked file types are given by number; 3 is the number of the file type added just before
  // in the same change list.
  root->AddCategoryDisposition(kstr::LocString(), CategoryDisposition::Block, false, BandwidthOptimization(0, true, 50))
      ->SetBlockedFileTypes({3});
  view->Checkin();

  // Reads through a second workspace, so the values come from what was committed and not from the
  // objects edited above.
  IViewPtr fresh = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> again = Root(*fresh);
  refcnt_ptr<IFileType> docs = again->GetFileTypes()->GetIterator().Current();
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->GetExternalID(), 3);
  // The extensions keep the order in which they were given; they are not sorted.
  EXPECT_EQ(docs->GetExtensions(), (std::vector<std::string>{"pdf", "doc"}));
  refcnt_ptr<ICategoryDisposition> d = again->GetCategoryDispositions()->GetIterator().Current();
  EXPECT_EQ(d->GetBlockedFileTypes(), std::vector<std::int16_t>{3});
  EXPECT_TRUE(d->GetBandwidth().GetUseDefaultBandwidth());
  auto logging = fresh->GetGlobalContext().GetExtension<IWebFiltering>()->GetLoggingDispositions();
  ASSERT_EQ(logging->GetCount(), 1u);
  EXPECT_EQ(logging->GetIterator().Current()->GetExternalID(), 1025);
  // The seed gave two names, and asking for fr-FR must pick the second.
  EXPECT_EQ(logging->GetIterator().Current()->GetLocName().Get(kstr::LangID("fr-FR")), "Bloquer");
}

}  // namespace
