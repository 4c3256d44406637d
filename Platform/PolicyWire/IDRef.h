/*
 * Identifies an object by id and type together, with equality and an order for sorted containers.
 */
#ifndef KSTR_POLICYDB_IDREF_H
#define KSTR_POLICYDB_IDREF_H

#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A typed object reference.
struct IDRef {
  ObjectID object_id = 0;
  TypeID type_id = 0;

  bool operator==(const IDRef& o) const { return object_id == o.object_id && type_id == o.type_id; }
  bool operator!=(const IDRef& o) const { return !(*this == o); }
  bool operator<(const IDRef& o) const {
    // Type decides first, then id: {9, 1} sorts before {1, 2}, so sorted references are grouped by
    // type.
    return type_id < o.type_id || (type_id == o.type_id && object_id < o.object_id);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
