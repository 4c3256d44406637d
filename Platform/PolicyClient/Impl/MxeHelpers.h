#ifndef KSTR_POLICYBROKER_MXEHELPERS_H
#define KSTR_POLICYBROKER_MXEHELPERS_H

#include "Collection.h"
#include "ObjectNode.h"
#include "PolicyExceptions.h"
#include "ViewImpl.h"

namespace kstr {
namespace PolicyBroker {

// The node behind a facade of this library; throws IllegalOperation for
// objects of another implementation.
inline ObjectNode& NodeOf(const IObject& o) {
  auto* node = dynamic_cast<ObjectNode*>(const_cast<IObject*>(&o));
  if (!node) throw IllegalOperation("not an object of this library");
  return *node;
}

// A reference property's value naming `o`.
inline Any RefTo(const IPersistentObject& o) {
  IPersistentObject::ID id = o.GetID();
  return Any::FromRef({id.m_ID, id.m_Type});
}

// The objects of `type` owned by `node`, as a live collection of T.
template <class T>
CollectionPtr<T> Owned(const ObjectNode& node, std::uint16_t type) {
  refcnt_ptr<const ViewImpl> view(&node.RequireView(), true);
  std::uint32_t owner = node.State().id.m_ID;
  return CollectionPtr<T>(new Collection<T>([view, owner, type] { return view->Objects(type, owner); }));
}

// The first object of `type` owned by `node`, or null.
template <class T>
refcnt_ptr<T> FirstOwned(const ObjectNode& node, std::uint16_t type) {
  std::vector<IPersistentObjectPtr> all = node.RequireView().Objects(type, node.State().id.m_ID);
  return all.empty() ? refcnt_ptr<T>() : all.front()->As<T>();
}

// Adds an object of T under `node`.
template <class T>
refcnt_ptr<T> AddOwned(ObjectNode& node, std::uint32_t ext, PolicyDB::PropertyBag props) {
  IPersistentObjectPtr p = node.RequireView().Add(T::kTypeID, &node, ext, std::move(props));
  return p->As<T>();
}

}  // namespace PolicyBroker
}  // namespace kstr

#endif
