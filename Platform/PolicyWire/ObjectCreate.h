#ifndef KSTR_POLICYDB_OBJECTCREATE_H
#define KSTR_POLICYDB_OBJECTCREATE_H

#include "PropertyBag.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A new object for Checkin: the id reserved by CheckOutForAdd, its owner,
// external id and properties. Wire form: type, id, owner, ext id, bag.
struct ObjectCreate {
  TypeID m_Type = 0;
  ObjectID m_ID = 0;
  ObjectID m_Owner = 0;
  std::uint32_t m_ExtID = 0;
  PropertyBag m_Props;

  ObjectCreate() = default;
  explicit ObjectCreate(DataInputStream& in)
      : m_Type(in.GetShort()), m_ID(in.GetUnit()), m_Owner(in.GetUnit()), m_ExtID(in.GetUnit()), m_Props(in) {}
  void SaveTo(DataOutputStream& out) const {
    out.PutShort(m_Type);
    out.PutUnit(m_ID);
    out.PutUnit(m_Owner);
    out.PutUnit(m_ExtID);
    m_Props.SaveTo(out);
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
