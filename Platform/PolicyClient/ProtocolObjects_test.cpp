/*
 * Exercises protocols, their criteria, sets, dispositions and notifications, and the links between
 * categories and risk classes, through a view on a seeded broker. Each test first describes the
 * model on the root role's builder and then calls View, which commits that seed and opens the
 * latest view. The first test checks its edits across a commit, while the others look at the
 * working copy of a single view.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "ICatToRC.h"
#include "IProtocolCriterion.h"
#include "IProtocolNotification.h"
#include "IRole.h"
#include "IWebFiltering.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

class ProtocolObjectsTest : public ::testing::Test {
 protected:
  // Commits the seed before the view is made, so that the view includes it. The workspace is made
  // once and kept, so a second call within a test gives a new view of the same workspace.
  IViewPtr View() {
    m_broker.CommitSeed();
    if (!m_ws) m_ws = m_broker.NewWorkspace();
    return m_ws->CreateView(IWorkspace::LatestView);
  }
  static refcnt_ptr<IRole> RootOf(const IView& view) {
    return view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  }
  static std::vector<std::string> CriteriaOf(const IProtocol& protocol) {
    std::vector<std::string> out;
    ProtocolCriterionCollectionPtr all = protocol.GetCritera();
    for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
      // Copies the bytes by range rather than as a C string, so a zero byte would not cut the text
      // short. Both calls have to reach the same buffer.
      out.emplace_back(it.Current()->GetData().begin(), it.Current()->GetData().end());
    }
    return out;
  }

  kxtest::BrokerFixture m_broker;
  IWorkspacePtr m_ws;
};

// Criteria change without an explicit check-out of their protocol: adding
// and deleting one checks the protocol out, so the commit carries them.
TEST_F(ProtocolObjectsTest, CriteriaChangesCheckTheProtocolOutImplicitly) {
  m_broker.Root().ProtocolGroup(1, "Chat").Protocol(10, "IRC", 1).Criterion(10, "a").Criterion(10, "b");
  {
    IViewPtr view = View();
    refcnt_ptr<IProtocol> irc = RootOf(*view)->GetProtocols()->GetIterator().Current();
    EXPECT_EQ(irc->GetExternalID(), 10);
    EXPECT_EQ(irc->GetParent()->GetExternalID(), 1);
    ProtocolCriterionCollectionPtr criteria = irc->GetCritera();
    // Removes "a", the first of the two seeded criteria. With the one added next, the list after
    // the commit is "b" and then the new text.
    criteria->GetIterator().Current()->Delete();
    irc->AddCriterion(IProtocolCriterion::LegacyToBlob(L"c \u00e9"));
    view->Checkin();
  }
  IViewPtr view = View();
  refcnt_ptr<IProtocol> irc = RootOf(*view)->GetProtocols()->GetIterator().Current();
  // The wide character U+00E9 is stored as the two UTF-8 bytes C3 A9; the old criterion keeps its
  // place ahead of the new one.
  EXPECT_EQ(CriteriaOf(*irc), (std::vector<std::string>{"b", "c \xc3\xa9"}));
  EXPECT_EQ(IProtocolCriterion::BlobToLegacy(irc->GetCritera()->GetIterator().Current()->GetData()), L"b");
  // A criterion read before its protocol lost it cannot delete another.
  ProtocolCriterionCollectionPtr stale = irc->GetCritera();
  // The stale list still starts with "b" after this delete. The second delete therefore asks for
  // "b" again and must throw, not remove the criterion that has moved to the front.
  stale->GetIterator().Current()->Delete();
  EXPECT_THROW(stale->GetIterator().Current()->Delete(), IllegalOperation);
}

TEST_F(ProtocolObjectsTest, SetsDispositionsAndNotificationsFollowTheProtocol) {
  m_broker.Root().ProtocolGroup(1, "Chat").ProtocolGroup(2, "Mail").ProtocolSetTemplate("tpl").ProtocolSet("set");
  IViewPtr view = View();
  refcnt_ptr<IRole> root = RootOf(*view);
  refcnt_ptr<IProtocolGroup> chat = root->GetProtocolGroups()->GetIterator().Current();
  refcnt_ptr<IProtocolGroup> mail = root->AddProtocolGroup(kstr::LocString(kstr::LangID(), "Web mail"), -2);
  EXPECT_EQ(mail->GetExternalID(), -2);
  // The number 40000 is refused, while the negative numbers -2 above and -7 below are accepted and
  // kept as given.
  EXPECT_THROW(root->AddProtocol(chat.get(), kstr::LocString(), 40000), IllegalOperation);
  refcnt_ptr<IProtocol> p = root->AddProtocol(chat.get(), kstr::LocString(kstr::LangID(), "P"), -7);
  // Moves the protocol from the seeded group 1 to the new group -2, visible before any commit.
  p->SetParent(mail.get());
  EXPECT_EQ(p->GetParent()->GetExternalID(), -2);

  refcnt_ptr<IProtocolDisposition> d =
      root->AddProtocolDisposition(kstr::LocString(), ProtocolDisposition::Block, true,
                                   BandwidthOptimization(0, true, 50));
  EXPECT_EQ(d->GetAction(), ProtocolDisposition::Block);
  EXPECT_TRUE(d->GetLog());
  EXPECT_EQ(d->GetBandwidth().GetLimit(), 50u);
  refcnt_ptr<IProtocolSet> set = root->GetProtocolSets()->GetIterator().Current();
  refcnt_ptr<IProtocolSetTemplate> tpl = root->GetProtocolSetTemplate();
  set->AssignDisposition(*p, *d);
  tpl->AssignDisposition(*p, *d, 0);
  ASSERT_TRUE(set->GetMap().Find(*p));
  // The map entry gives the action of the assigned disposition as a plain number, here 1 for
  // Block.
  EXPECT_EQ(set->GetMap().Find(*p)->GetAction(), 1u);
  EXPECT_TRUE(tpl->GetMap().Contains(*p));
  // The set and the template hold separate entries for the same protocol, so removing the set's
  // entry must leave the template's in place.
  set->RemoveEntryFor(*p);
  EXPECT_FALSE(set->GetMap().Contains(*p));
  EXPECT_TRUE(tpl->GetMap().Contains(*p));

  refcnt_ptr<IProtocolNotification> n = AddProtocolNotification(*root, p.get());
  EXPECT_EQ(n->GetProtocol().get(), p.get());
  // A notification needs a protocol; null is refused, not stored as a notification without one.
  EXPECT_THROW(AddProtocolNotification(*root, nullptr), IllegalOperation);
}

TEST_F(ProtocolObjectsTest, SetAndUnsetKeepOneLinkPerPair) {
  m_broker.Root().Category(10, "News").RiskClass(1, "One").CatToRC(10, 1);
  IViewPtr view = View();
  refcnt_ptr<IRole> root = RootOf(*view);
  refcnt_ptr<ICategory> news = view->GetAllObjects<ICategory>()->GetIterator().Current();
  refcnt_ptr<IRiskClass> one = root->GetRiskClasses()->GetIterator().Current();
  refcnt_ptr<IRole> main = root->GetSubRoles()->GetIterator().Current();
  // The seeded link of 10 and 1 is turned to unset and stays in the list, so the root's count
  // below is still 1.
  root->UnsetCatToRC(*news, *one);
  main->UnsetCatToRC(*news, *one);
  // No link was seeded for this role. Unset followed by set must leave one link that is set, not
  // two that contradict each other.
  main->SetCatToRC(*news, *one);
  CatToRCCollectionPtr rootLinks = root->GetCatToRCs();
  CatToRCCollectionPtr mainLinks = main->GetCatToRCs();
  ASSERT_EQ(rootLinks->GetCount(), 1u);
  EXPECT_FALSE(rootLinks->GetIterator().Current()->IsSet());
  ASSERT_EQ(mainLinks->GetCount(), 1u);
  EXPECT_TRUE(mainLinks->GetIterator().Current()->IsSet());
}

}  // namespace
