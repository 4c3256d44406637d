#ifndef KSTR_POLICYBROKER_LISTCOLLECTION_H
#define KSTR_POLICYBROKER_LISTCOLLECTION_H

#include <cstddef>
#include <utility>
#include <vector>

#include "RefCounted.h"
#include "refcnt_ptr.h"

namespace kstr {
namespace PolicyBroker {

// A collection of values read once from a view (extensions of a set, links
// of a role): the values do not follow later changes. Walked like
// Collection<T>.
template <class T>
class ListCollection : public RefCounted<> {
 public:
  class Iterator {
   public:
    bool AtEnd() const { return m_pos >= m_items->size(); }
    T Current() const { return AtEnd() ? T() : (*m_items)[m_pos]; }
    void Next() {
      if (!AtEnd()) ++m_pos;
    }

   private:
    friend class ListCollection;
    explicit Iterator(const ListCollection* owner) : m_owner(owner, true), m_items(&owner->m_items) {}
    // Keeps the collection alive, so an iterator taken from a temporary
    // (`role->GetCatToRCs()->GetIterator()`) stays valid.
    refcnt_ptr<const ListCollection> m_owner;
    const std::vector<T>* m_items;
    std::size_t m_pos = 0;
  };

  explicit ListCollection(std::vector<T> items) : m_items(std::move(items)) {}
  Iterator GetIterator() const { return Iterator(this); }
  std::size_t GetCount() const { return m_items.size(); }

 private:
  std::vector<T> m_items;
};

template <class T>
using ListCollectionPtr = refcnt_ptr<ListCollection<T>>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
