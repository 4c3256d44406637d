#ifndef KSTR_POLICYBROKER_IPERSISTENTOBJECT_H
#define KSTR_POLICYBROKER_IPERSISTENTOBJECT_H

#include <cstdint>

#include "IObject.h"

namespace kstr {
namespace PolicyBroker {

// An object stored by the broker, known by its type and id.
class IPersistentObject : public IObject {
 public:
  struct ID {
    std::uint16_t m_Type = 0;
    std::uint16_t m_Reserved = 0;
    std::uint32_t m_ID = 0;

    ID() = default;
    ID(std::uint16_t type, std::uint32_t id) : m_Type(type), m_ID(id) {}
    std::uint32_t Object() const { return m_ID; }
    std::uint16_t Type() const { return m_Type; }
    bool operator==(const ID& o) const { return m_Type == o.m_Type && m_ID == o.m_ID; }
    bool operator!=(const ID& o) const { return !(*this == o); }
    bool operator<(const ID& o) const { return m_Type < o.m_Type || (m_Type == o.m_Type && m_ID < o.m_ID); }
  };

  virtual ID GetID() const = 0;
  // External id: the number the object has in the outside world (0: none).
  virtual std::int32_t GetExternalID() const = 0;
};

using IPersistentObjectPtr = refcnt_ptr<IPersistentObject>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
