#ifndef KSTR_POLICYBROKER_OBJECTFACTORY_H
#define KSTR_POLICYBROKER_OBJECTFACTORY_H

#include <cstdint>

#include "IPersistentObject.h"

namespace kstr {
namespace PolicyBroker {

class ObjectNode;

// Makes the typed facade of each object type; types without one get a plain
// versioned object. Makers register at load time (ObjectFactory::Registrar).
class ObjectFactory {
 public:
  using Maker = IPersistentObjectPtr (*)(ObjectNode** node);

  static IPersistentObjectPtr Make(std::uint16_t type, ObjectNode** node);

  struct Registrar {
    Registrar(std::uint16_t type, Maker maker);
  };
};

// Registers facade class C (an ObjectImpl) for its C::kTypeID.
template <class C>
IPersistentObjectPtr MakeFacade(ObjectNode** node) {
  C* c = new C;
  *node = c;
  return IPersistentObjectPtr(c);
}

}  // namespace PolicyBroker
}  // namespace kstr

#endif
