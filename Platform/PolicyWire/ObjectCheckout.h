#ifndef KSTR_POLICYDB_OBJECTCHECKOUT_H
#define KSTR_POLICYDB_OBJECTCHECKOUT_H

#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// One object to check out. A reference check-out also names the object that
// will hold the reference (m_FromType, m_FromID), read as two more units.
struct ObjectCheckout {
  TypeID m_Type = 0;
  ObjectID m_ID = 0;
  std::uint32_t m_FromType = 0;
  ObjectID m_FromID = 0;

  ObjectCheckout() = default;
  ObjectCheckout(TypeID type, ObjectID id) : m_Type(type), m_ID(id) {}
  explicit ObjectCheckout(DataInputStream& in) : m_Type(in.GetShort()), m_ID(in.GetUnit()) {}
  void ReadReference(DataInputStream& in) {
    m_FromType = in.GetUnit();
    m_FromID = in.GetUnit();
  }
  void SaveTo(DataOutputStream& out, bool reference) const {
    out.PutShort(m_Type);
    out.PutUnit(m_ID);
    if (reference) {
      out.PutUnit(m_FromType);
      out.PutUnit(m_FromID);
    }
  }
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
