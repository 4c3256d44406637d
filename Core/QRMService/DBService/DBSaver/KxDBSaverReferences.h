#ifndef KXDBSAVERREFERENCES_H
#define KXDBSAVERREFERENCES_H

// The reference removal the sub-savers run before deleting a category or a
// protocol: every walk covers the whole view, so every role is cleaned.

#include "Collection.h"
#include "IView.h"

namespace kxdbsaver {

// Deletes every T of the view whose `referred(object)` is `target`, in
// collection order. One walk does it: a deletion takes only that object out
// of the view and changes no other, so the rest of the walk's snapshot is
// what a fresh walk after it would visit (restarting made this quadratic).
template <class T, class Target, class Referred>
void DeleteReferrers(const kstr::PolicyBroker::IView& view, const Target& target, Referred referred) {
  kstr::PolicyBroker::CollectionPtr<T> all = view.GetAllObjects<T>();
  for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<T> object = it.Current();
    if (object->IsDeleted() || referred(*object).get() != &target) continue;
    object->Delete();
  }
}

// Removes the entry for `target` from every set (or template) T of the view
// that has one, checking each out.
template <class T, class Target>
void RemoveEntries(const kstr::PolicyBroker::IView& view, const Target& target) {
  kstr::PolicyBroker::CollectionPtr<T> all = view.GetAllObjects<T>();
  for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<T> set = it.Current();
    if (!set->GetMap().Contains(target)) continue;
    set->Checkout();
    set->RemoveEntryFor(target);
  }
}

}  // namespace kxdbsaver

#endif
