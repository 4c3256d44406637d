#ifndef KSTR_POLICYBROKER_IOBJECT_H
#define KSTR_POLICYBROKER_IOBJECT_H

#include "refcnt_ptr.h"

namespace kstr {
namespace PolicyBroker {

// Root of every broker object: intrusively counted, held in refcnt_ptr.
class IObject {
 public:
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;

  // This object as interface T, or null when it is not one.
  template <class T>
  refcnt_ptr<T> As() const {
    return refcnt_ptr<T>(dynamic_cast<T*>(const_cast<IObject*>(this)), true);
  }

 protected:
  virtual ~IObject() = default;
};

// Drops one reference (for holders that keep raw pointers).
inline void SubRef(const IObject* p) {
  if (p) p->Release();
}

}  // namespace PolicyBroker
}  // namespace kstr

#endif
