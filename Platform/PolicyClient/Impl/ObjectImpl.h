#ifndef KSTR_POLICYBROKER_OBJECTIMPL_H
#define KSTR_POLICYBROKER_OBJECTIMPL_H

// Generic implementations behind the typed facades. Included only by the
// library's own sources.
#include "INamedObject.h"
#include "ObjectNode.h"
#include "PropertyHelpers.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {

// Common object methods for interface I (derived from IVersionedObject).
template <class I>
class ObjectImpl : public RefCounted<ThreadSafeCount, I>, public ObjectNode {
 public:
  IPersistentObject::ID GetID() const override { return m_state.id; }
  std::int32_t GetExternalID() const override { return static_cast<std::int32_t>(m_state.ext); }
  void Checkout() override { Touch(); }
  void Delete() override { DeleteNode(*this); }
  IVersionedObjectPtr GetOwner() const override { return OwnerOf(*this); }
  bool IsDeleted() const override { return m_state.deleted; }
};

// Adds the localised name and description ("Name", "Description").
template <class I>
class NamedImpl : public ObjectImpl<I> {
 public:
  std::string GetName() const override { return GetLocName().Get(LangOf(*this)); }
  LocString GetLocName() const override { return LocProp(*this, "Name"); }
  void SetLocName(const LocString& name) override { this->SetProp("Name", LocToAny(name)); }
  LocString GetLocDescription() const override { return LocProp(*this, "Description"); }
  void SetLocDescription(const LocString& d) override { this->SetProp("Description", LocToAny(d)); }
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
