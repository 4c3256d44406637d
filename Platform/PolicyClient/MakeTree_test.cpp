/*
 * Tests MakeTree on categories made through roles, and recategorized URLs written in one workspace
 * and read in another. Both tests use a fixture whose broker holds a minimal model, with the root
 * role and its first sub-role at hand. Trees are compared as text made by Shape, so one string
 * checks nesting and sibling order together.
 */
#include "MakeTree.h"

#include <gtest/gtest.h>

#include <string>

#include "BrokerFixture.h"
#include "IRoleRecategorized.h"
#include "IWebFiltering.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

kstr::LocString En(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

// "number(children...)" of a node's subtree, in tree order.
std::string Shape(const CategoryTree::Node& node) {
  // A node with number 1 and children 2 and 5, where 2 holds 3, gives 1(2(3) 5). The node passed
  // in is not printed itself.
  std::string out;
  for (const auto& c : node.children) {
    out += (out.empty() ? "" : " ") + std::to_string(c->value->GetExternalID());
    if (!c->children.empty()) out += "(" + Shape(*c) + ")";
  }
  return out;
}

class RoleObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_broker.SeedMinimalModel();
    m_view = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
    m_root = m_view->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
    m_sa = m_root->GetSubRoles()->GetIterator().Current();
  }
  kxtest::BrokerFixture m_broker;
  IViewPtr m_view;
  refcnt_ptr<IRole> m_root, m_sa;
};

TEST_F(RoleObjectsTest, TreeByParentLinks) {
  refcnt_ptr<ICategory> a = m_root->AddCategory(nullptr, En("a"), 1);
  refcnt_ptr<ICategory> b = m_root->AddCategory(a.get(), En("b"), 2);
  m_root->AddCategory(b.get(), En("c"), 3);
  m_root->AddCategory(nullptr, En("d"), 4);
  m_root->AddCategory(a.get(), En("e"), 5);
  // A sub-role's category whose parent lies outside its collection.
  m_sa->AddCategory(a.get(), En("f"), 6);
  m_sa->AddCategory(nullptr, En("g"), 7);
  CategoryTree tree;
  MakeTree(m_root->GetCategories(), tree);
  EXPECT_FALSE(tree.Root().hasValue);
  // 2 and 5 were added under 1, and 3 under 2; 4 has no parent and follows 1 at the top.
  EXPECT_EQ(Shape(tree.Root()), "1(2(3) 5) 4");
  CategoryTree sub;
  MakeTree(m_sa->GetCategories(), sub);
  // 6 has parent 1, which the sub-role's collection lacks, so it lands beside 7.
  EXPECT_EQ(Shape(sub.Root()), "6 7");

  // A parent cycle still places every category once.
  refcnt_ptr<ICategory> h = m_sa->AddCategory(nullptr, En("h"), 8);
  refcnt_ptr<ICategory> i = m_sa->AddCategory(h.get(), En("i"), 9);
  // Now 8 and 9 are each other's parent, and neither can be reached from the root. 8 comes first
  // in the collection, so it goes under the root with 9 below it.
  h->SetParent(i.get());
  CategoryTree cyclic;
  MakeTree(m_sa->GetCategories(), cyclic);
  EXPECT_EQ(Shape(cyclic.Root()), "6 7 8(9)");
}

TEST_F(RoleObjectsTest, RecategorizedUrlsAndTheRolesView) {
  refcnt_ptr<ICategory> a = m_root->AddCategory(nullptr, En("a"), 1);
  EXPECT_THROW(AddRecategorizedUrl(*m_sa, nullptr), IllegalOperation);
  refcnt_ptr<IRecategorizedUrl> r = AddRecategorizedUrl(*m_sa, a.get());
  r->AddUrl("http://a.example/");
  r->AddUrl("b.example");
  r->AddRegex("casino");
  m_view->Checkin();
  // A second workspace reads what the check-in stored, not the first view's working copy.
  IViewPtr other = m_broker.NewWorkspace()->CreateView(IWorkspace::LatestView);
  refcnt_ptr<IRole> sa =
      other->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole()->GetSubRoles()->GetIterator().Current();
  EXPECT_EQ(GetView(*sa).get(), other.get());
  // The entry was added to the sub-role and does not show up on its parent role.
  EXPECT_EQ(0u, GetRecategorizedUrls(*m_root)->GetCount());
  auto it = GetRecategorizedUrls(*sa)->GetIterator();
  ASSERT_FALSE(it.AtEnd());
  refcnt_ptr<IRecategorizedUrl> got = it.Current();
  EXPECT_EQ(kRecategorizedUrlType, got->GetID().m_Type);
  EXPECT_EQ(2u, got->GetUrlCount());
  EXPECT_EQ("b.example", got->GetUrl(1));
  EXPECT_EQ(1u, got->GetRegexCount());
  EXPECT_EQ("casino", got->GetRegex(0));
  // Indexes start at 0, so with one expression index 1 is already out of range.
  EXPECT_THROW(got->GetRegex(1), IllegalOperation);
  EXPECT_EQ(1, got->GetCategory()->GetExternalID());
}

}  // namespace
