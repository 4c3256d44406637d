#ifndef KSTR_POLICYDB_OBJECTDELETE_H
#define KSTR_POLICYDB_OBJECTDELETE_H

#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// An object checked out for delete. Wire form: type, id.
struct ObjectDelete {
  TypeID m_Type = 0;
  ObjectID m_ID = 0;

  ObjectDelete() = default;
  ObjectDelete(TypeID type, ObjectID id) : m_Type(type), m_ID(id) {}
  explicit ObjectDelete(DataInputStream& in) : m_Type(in.GetShort()), m_ID(in.GetUnit()) {}
  void SaveTo(DataOutputStream& out) const {
    out.PutShort(m_Type);
    out.PutUnit(m_ID);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
