#ifndef KSTR_POLICYBROKER_MAKETREE_H
#define KSTR_POLICYBROKER_MAKETREE_H

#include "Collection.h"
#include "ICategory.h"
#include "Tree.h"

namespace kstr {
namespace PolicyBroker {

typedef Tree<refcnt_ptr<MXE::ICategory>> CategoryTree;

// The categories of `categories` arranged by parent links: the root holds no
// value; a category sits under its parent when the parent is in the
// collection, else under the root. Siblings keep collection order. A parent
// cycle inside the collection puts its members under the root.
void MakeTree(const CollectionPtr<MXE::ICategory>& categories, CategoryTree& out);

}  // namespace PolicyBroker
}  // namespace kstr

#endif
