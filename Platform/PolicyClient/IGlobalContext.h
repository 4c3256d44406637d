#ifndef KSTR_POLICYBROKER_IGLOBALCONTEXT_H
#define KSTR_POLICYBROKER_IGLOBALCONTEXT_H

#include <cstdint>

#include "IPersistentObject.h"

namespace kstr {
namespace PolicyBroker {

// The view's model roots: one extension object per object model.
class IGlobalContext {
 public:
  virtual ~IGlobalContext() = default;

  // The root object of model T (T::kTypeID), or null when there is none.
  template <class T>
  refcnt_ptr<T> GetExtension() const {
    IPersistentObjectPtr p = GetExtensionObject(T::kTypeID);
    return p ? p->As<T>() : refcnt_ptr<T>();
  }

 protected:
  virtual IPersistentObjectPtr GetExtensionObject(std::uint16_t type) const = 0;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
