/*
 * Builds the category tree in two steps: it groups the collection by parent, then hangs the groups
 * under their nodes from a work list instead of by recursion. The set of placed categories is
 * shared by both passes, so each category enters the tree once even when parent links form a
 * cycle.
 */
#include "MakeTree.h"

#include <map>
#include <set>
#include <vector>

namespace kstr {
namespace PolicyBroker {

void MakeTree(const CollectionPtr<MXE::ICategory>& categories, CategoryTree& out) {
  std::vector<refcnt_ptr<MXE::ICategory>> all;
  for (auto it = categories->GetIterator(); !it.AtEnd(); it.Next()) all.push_back(it.Current());
  std::set<const MXE::ICategory*> members;
  for (const auto& c : all) members.insert(c.get());

  // parent (null: root) -> children in collection order
  std::map<const MXE::ICategory*, std::vector<refcnt_ptr<MXE::ICategory>>> children;
  for (const auto& c : all) {
    refcnt_ptr<MXE::ICategory> p = c->GetParent();
    // A parent outside the collection counts as none, which brings its child under the root.
    const MXE::ICategory* parent = (p && members.count(p.get())) ? p.get() : nullptr;
    children[parent].push_back(c);
  }
  std::set<const MXE::ICategory*> placed;
  std::vector<std::pair<const MXE::ICategory*, CategoryTree::Node*>> work{{nullptr, &out.Root()}};
  auto place = [&](const MXE::ICategory* parent, CategoryTree::Node* node) {
    auto found = children.find(parent);
    if (found == children.end()) return;
    for (const auto& c : found->second) {
      if (!placed.insert(c.get()).second) continue;
      work.emplace_back(c.get(), &node->Add(c));
    }
  };
  while (!work.empty()) {
    auto [parent, node] = work.back();
    work.pop_back();
    place(parent, node);
  }
  // Members of a parent cycle are reachable from no root child.
  for (const auto& c : all) {
    if (placed.count(c.get())) continue;
    placed.insert(c.get());
    // The first cycle member in collection order goes under the root and the rest hang below it;
    // the link back to it is dropped because it is already placed.
    std::vector<std::pair<const MXE::ICategory*, CategoryTree::Node*>> rest{{c.get(), &out.Root().Add(c)}};
    work.swap(rest);
    while (!work.empty()) {
      auto [parent, node] = work.back();
      work.pop_back();
      place(parent, node);
    }
  }
}

}  // namespace PolicyBroker
}  // namespace kstr
