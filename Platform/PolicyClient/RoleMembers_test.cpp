/*
 * Checks what a role hands out about its members: networks, directory objects, file types with
 * their extensions, and links from categories to risk classes. A test seeds the broker through the
 * role builders, commits by way of CommittedView and then looks roles up by name in the view it
 * got. The last test covers the one derived result here, the links in effect for a role after
 * those of the roles above it have been applied.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "BrokerFixture.h"
#include "ICatToRC.h"
#include "IClient.h"
#include "IFileType.h"
#include "IWebFiltering.h"
#include "MakeKxWString.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

class RoleMembersTest : public ::testing::Test {
 protected:
  // The workspace is kept in the fixture so that it lives as long as the test that uses its view.
  IViewPtr CommittedView() {
    m_broker.CommitSeed();
    m_ws = m_broker.NewWorkspace();
    return m_ws->CreateView(IWorkspace::LatestView);
  }
  // Gives a null pointer for an unknown name; the tests ask for roles that the seed contains.
  static refcnt_ptr<IRole> RoleNamed(const IView& view, const std::string& name) {
    for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName() == name) return it.Current();
    }
    return refcnt_ptr<IRole>();
  }
  // Reduces links to (category number, risk class number) in list order, so a comparison checks
  // the order as well as the content.
  static std::vector<std::pair<int, int>> Pairs(const CatToRCCollectionPtr& links) {
    std::vector<std::pair<int, int>> out;
    for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
      out.emplace_back(it.Current()->GetCategory()->GetExternalID(), it.Current()->GetRiskClass()->GetExternalID());
    }
    return out;
  }

  kxtest::BrokerFixture m_broker;
  IWorkspacePtr m_ws;
};

TEST_F(RoleMembersTest, ClientsKeepManagingRoleKindAndRangeThroughTheBroker) {
  m_broker.Root().SubRole("Sales");
  // The three networks cover the ways to name a managing role: left out, another role by name, and
  // none at all.
  m_broker.Role("Sales")
      .Network("10.0.0.1", "10.0.0.9")
      .Network("10.1.0.1", "10.1.0.1", "Super Administrator")
      .Network("10.2.0.1", "10.2.0.1", kxtest::RoleBuilder::kNoRole)
      .DirectoryObject(7, "WinNT://corp/odd", "", false);
  IViewPtr view = CommittedView();
  refcnt_ptr<IRole> sales = RoleNamed(*view, "Sales");
  std::vector<refcnt_ptr<INetwork>> nets;
  for (auto it = sales->GetNetworks()->GetIterator(); !it.AtEnd(); it.Next()) nets.push_back(it.Current());
  ASSERT_EQ(3u, nets.size());
  EXPECT_EQ("10.0.0.1", nets[0]->GetRange().GetFirst());
  EXPECT_EQ("10.0.0.9", nets[0]->GetRange().GetLast());
  // With no managing role given, the owning role itself is the answer, and as the same instance
  // that the view handed out before.
  EXPECT_EQ(sales.get(), nets[0]->GetManagingRole().get());
  EXPECT_EQ("Super Administrator", nets[1]->GetManagingRole()->GetName());
  // A network seeded with kNoRole gives a null managing role and does not fall back to its owner.
  EXPECT_FALSE(nets[2]->GetManagingRole());
  EXPECT_TRUE(nets[0]->IsForPolicy());

  auto dirs = sales->GetDirectoryObjects()->GetIterator();
  ASSERT_FALSE(dirs.AtEnd());
  EXPECT_EQ(7u, static_cast<std::uint32_t>(dirs.Current()->GetAccount()));  // handed out unchanged
  EXPECT_EQ("WinNT://corp/odd", dirs.Current()->GetPath());
  EXPECT_FALSE(dirs.Current()->IsForPolicy());
}

TEST_F(RoleMembersTest, FileTypesAndExtensionSetsRoundTrip) {
  m_broker.Root().FileType(10, "Executables").FileExtensions(10, {".EXE", kNullText, "com"});
  IViewPtr view = CommittedView();
  auto sets = RoleNamed(*view, "Root")->GetFileExtensionSets()->GetIterator();
  ASSERT_FALSE(sets.AtEnd());
  EXPECT_EQ(10, sets.Current()->GetFileType()->GetExternalID());
  EXPECT_EQ("Executables", sets.Current()->GetFileType()->GetName());
  ListCollectionPtr<Extension> ext = sets.Current()->GetExtensionCollection();
  ASSERT_EQ(3u, ext->GetCount());
  auto e = ext->GetIterator();
  // Extensions come back as written, with the dot and the capitals, and the null text in the
  // middle keeps its place as an entry.
  EXPECT_EQ(".EXE", e.Current().GetValue());
  e.Next();
  EXPECT_EQ(kNullText, e.Current().GetValue());
  // An iterator taken from a temporary collection keeps it alive.
  auto fromTemporary = sets.Current()->GetExtensionCollection()->GetIterator();
  fromTemporary.Next();
  fromTemporary.Next();
  EXPECT_EQ("com", fromTemporary.Current().GetValue());
}

// The root's set links, then each role down to the asked one applies its
// own links in order: a set link adds, an unset link removes.
TEST_F(RoleMembersTest, EffectiveLinksApplyEachRolesOwnLinksFromTheRootDown) {
  m_broker.Root()
      .Category(1, "Adult")
      .Category(2, "Gambling")
      .Category(3, "Games")
      .RiskClass(4, "Security Risk")
      .RiskClass(3, "Productivity Loss")
      .CatToRC(1, 4)
      .CatToRC(2, 4)
      .CatToRC(3, 4, false);  // the root's unset links count for nothing
  m_broker.Role("Super Administrator").SubRole("Sales").CatToRC(2, 4, false).CatToRC(3, 3);
  m_broker.Role("Sales").CatToRC(2, 4).CatToRC(1, 4, false);
  IViewPtr view = CommittedView();
  refcnt_ptr<IWebFiltering> wf = view->GetGlobalContext().GetExtension<IWebFiltering>();
  using P = std::vector<std::pair<int, int>>;
  // Root: (1,4) and (2,4) are added in seed order; its unset link for (3,4) has no effect.
  EXPECT_EQ((P{{1, 4}, {2, 4}}), Pairs(wf->GetEffectiveCatToRCs(*RoleNamed(*view, "Root"))));
  // Super Administrator: starting from the root's result, (2,4) is removed and (3,3) is added at
  // the end.
  EXPECT_EQ((P{{1, 4}, {3, 3}}), Pairs(wf->GetEffectiveCatToRCs(*RoleNamed(*view, "Super Administrator"))));
  // Sales: (2,4) is added again, now behind (3,3), and (1,4) is removed. This leaves (3,3), (2,4),
  // so a pair that returns does not get its old place back.
  EXPECT_EQ((P{{3, 3}, {2, 4}}), Pairs(wf->GetEffectiveCatToRCs(*RoleNamed(*view, "Sales"))));
  CatToRCCollectionPtr own = GetOwnCatToRCs(*RoleNamed(*view, "Super Administrator"));
  // The role's own list keeps its unset links as entries, unlike the effective list, where they
  // only take pairs away.
  ASSERT_EQ(2u, own->GetCount());
  EXPECT_FALSE(own->GetIterator().Current()->IsSet());
}

}  // namespace
