#ifndef KSTR_POLICYDB_OBJECTMODIFY_H
#define KSTR_POLICYDB_OBJECTMODIFY_H

#include "PropertyBag.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// New properties of an object checked out for edit. Wire form: type, id, bag.
struct ObjectModify {
  TypeID m_Type = 0;
  ObjectID m_ID = 0;
  PropertyBag m_Props;

  ObjectModify() = default;
  explicit ObjectModify(DataInputStream& in) : m_Type(in.GetShort()), m_ID(in.GetUnit()), m_Props(in) {}
  void SaveTo(DataOutputStream& out) const {
    out.PutShort(m_Type);
    out.PutUnit(m_ID);
    m_Props.SaveTo(out);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
