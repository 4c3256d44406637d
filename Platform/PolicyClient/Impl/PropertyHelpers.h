#ifndef KSTR_POLICYBROKER_PROPERTYHELPERS_H
#define KSTR_POLICYBROKER_PROPERTYHELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Any.h"
#include "IVersionedObject.h"
#include "LangID.h"
#include "LocString.h"

namespace kstr {
namespace PolicyBroker {

class ObjectNode;

// A localised text is stored as a text list: tag, text, tag, text...
Any LocToAny(const LocString& s);
LocString LocProp(const ObjectNode& node, const std::string& name);
const LangID& LangOf(const ObjectNode& node);

// Typed reads with a default when the property is absent.
std::uint32_t UnitProp(const ObjectNode& node, const std::string& name, std::uint32_t def = 0);
// A unit holding an enumeration: a value above `last` (a newer or damaged
// peer) reads as `def` and is logged with the object's type, id and name.
std::uint32_t EnumProp(const ObjectNode& node, const std::string& name, std::uint32_t last, std::uint32_t def = 0);
bool BoolProp(const ObjectNode& node, const std::string& name, bool def = false);
std::string TextProp(const ObjectNode& node, const std::string& name);
// A text-list property read by count and index (IllegalOperation past the
// count), and appended to in place: one append is amortised constant
// whatever the list's length.
std::vector<std::string> TextListProp(const ObjectNode& node, const std::string& name);
std::uint32_t TextCount(const ObjectNode& node, const std::string& name);
std::string TextAt(const ObjectNode& node, const std::string& name, std::uint32_t index);
void AppendText(ObjectNode& node, const std::string& name, const std::string& utf8);
void AppendUnit(ObjectNode& node, const std::string& name, std::uint32_t value);
// The object a reference property points at, or null.
IPersistentObjectPtr RefProp(const ObjectNode& node, const std::string& name);
// The same object as a T, or null.
template <class T>
refcnt_ptr<T> RefAs(const ObjectNode& node, const char* name) {
  IPersistentObjectPtr p = RefProp(node, name);
  return p ? p->As<T>() : refcnt_ptr<T>();
}

void DeleteNode(ObjectNode& node);
IVersionedObjectPtr OwnerOf(const ObjectNode& node);

}  // namespace PolicyBroker
}  // namespace kstr

#endif
