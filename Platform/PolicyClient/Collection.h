#ifndef KSTR_POLICYBROKER_COLLECTION_H
#define KSTR_POLICYBROKER_COLLECTION_H

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "IPersistentObject.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {

// A live collection of objects of a view, in the library's stable order
// (creation order). Each iterator walks a snapshot taken when it is made:
// after a removal or an addition the caller takes a fresh iterator. Objects
// are handed out as new references. Not thread-safe: use under the lock
// that guards the view.
template <class T>
class Collection : public RefCounted<> {
 public:
  using Query = std::function<std::vector<IPersistentObjectPtr>()>;

  class Iterator {
   public:
    bool AtEnd() const { return m_pos >= m_items.size(); }
    refcnt_ptr<T> Current() const { return AtEnd() ? refcnt_ptr<T>() : m_items[m_pos]; }
    void Next() {
      if (!AtEnd()) ++m_pos;
    }

   private:
    friend class Collection;
    explicit Iterator(std::vector<refcnt_ptr<T>> items) : m_items(std::move(items)) {}
    std::vector<refcnt_ptr<T>> m_items;
    std::size_t m_pos = 0;
  };

  explicit Collection(Query query) : m_query(std::move(query)) {}

  Iterator GetIterator() const { return Iterator(Snapshot()); }
  // Same walk; the objects may be changed (each setter checks out).
  Iterator GetEditIterator() const { return Iterator(Snapshot()); }
  std::size_t GetCount() const { return m_query().size(); }

 private:
  std::vector<refcnt_ptr<T>> Snapshot() const {
    std::vector<refcnt_ptr<T>> out;
    for (const IPersistentObjectPtr& p : m_query()) {
      if (T* t = dynamic_cast<T*>(p.get())) out.emplace_back(t, true);
    }
    return out;
  }
  Query m_query;
};

template <class T>
using CollectionPtr = refcnt_ptr<Collection<T>>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
