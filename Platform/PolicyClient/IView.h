#ifndef KSTR_POLICYBROKER_IVIEW_H
#define KSTR_POLICYBROKER_IVIEW_H

#include <cstdint>

#include "Collection.h"
#include "IGlobalContext.h"
#include "IPersistentObject.h"

namespace kstr {
namespace PolicyBroker {

// One snapshot of the broker's data and this client's uncommitted changes
// to it. Within a view each object is one instance: every read hands out the
// same one. Changes (object setters, Delete, the Add operations) go into the
// view's working copy at once, are visible in all its collections, and
// reach the broker only at Checkin, in one transaction.
//
// Not thread-safe: callers serialise their use of a view. Broker failures
// throw OutOfSyncException (view gone, connection lost) or InvalidOperation.
class IView : public IObject {
 public:
  // Moves to another view id (IWorkspace::LatestView: the newest). Objects
  // keep their identity; removed ones leave the collections. Throws
  // IllegalOperation while the view holds uncommitted changes.
  virtual void Advance(std::uint32_t viewID) = 0;
  virtual std::uint32_t GetID() const = 0;
  virtual const IGlobalContext& GetGlobalContext() const = 0;
  // The object, or null when the view has none with that id.
  virtual IPersistentObjectPtr GetObject(const IPersistentObject::ID& id) const = 0;
  // Commits the working copy; the view then shows the new broker view.
  virtual void Checkin() = 0;
  // Drops the working copy from `checkpoint` on (0: all of it).
  virtual void Revert(std::uint32_t checkpoint = 0) = 0;
  virtual bool HasChanges() const = 0;

  template <class T>
  CollectionPtr<T> GetAllObjects() const {
    return CollectionPtr<T>(new Collection<T>(AllOfType(T::kTypeID)));
  }
  template <class T>
  refcnt_ptr<T> GetObject(std::uint32_t id) const {
    IPersistentObjectPtr p = GetObject(IPersistentObject::ID(T::kTypeID, id));
    return p ? p->As<T>() : refcnt_ptr<T>();
  }

 protected:
  virtual Collection<IPersistentObject>::Query AllOfType(std::uint16_t type) const = 0;
};

using IViewPtr = refcnt_ptr<IView>;
using IViewConstPtr = refcnt_ptr<const IView>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
