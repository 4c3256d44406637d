#ifndef KSTR_TREE_H
#define KSTR_TREE_H

#include <memory>
#include <vector>

namespace kstr {

// A tree of values: each node holds a value (the root usually none) and its
// children in insertion order. Nodes are owned by their parent.
template <class T>
class Tree {
 public:
  struct Node {
    T value{};
    bool hasValue = false;
    std::vector<std::unique_ptr<Node>> children;

    Node& Add(T v) {
      children.push_back(std::make_unique<Node>());
      children.back()->value = std::move(v);
      children.back()->hasValue = true;
      return *children.back();
    }
  };

  Node& Root() { return m_root; }
  const Node& Root() const { return m_root; }

 private:
  Node m_root;
};

}  // namespace kstr

#endif
