/*
 * Converts between a node's raw property values and the typed values the facades return. Plain
 * reads use the node's own bag and work without a view; a missing property gives a default or an
 * empty result, except in TextAt, which throws. Following a reference or an owner asks the view,
 * as do appending and deleting, so these throw once the view is closed.
 */
#include "PropertyHelpers.h"

#include "KxLogger.h"
#include "ObjectNode.h"
#include "PolicyExceptions.h"
#include "ViewImpl.h"

namespace kstr {
namespace PolicyBroker {

// Flattens the texts to tag, text, tag, text: "en" with "Mail" and "de" with "Post" become four
// elements.
Any LocToAny(const LocString& s) {
  std::vector<std::string> flat;
  for (const auto& [tag, text] : s.Texts()) {
    flat.push_back(tag);
    flat.push_back(text);
  }
  return Any::FromTextList(std::move(flat));
}

LocString LocProp(const ObjectNode& node, const std::string& name) {
  LocString out;
  const Any* v = node.Prop(name);
  if (!v) return out;
  const std::vector<std::string>& flat = v->GetTextList();
  // The bound i + 1 drops a last tag that has no text: five elements give two pairs.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.Set(LangID(flat[i]), flat[i + 1]);
  return out;
}

const LangID& LangOf(const ObjectNode& node) {
  // Stands in for the view's language on a detached node, so names stay readable after the view is
  // closed.
  static const LangID english;
  return node.View() ? node.View()->Lang() : english;
}

std::uint32_t UnitProp(const ObjectNode& node, const std::string& name, std::uint32_t def) {
  const Any* v = node.Prop(name);
  return v ? v->GetUnit() : def;
}

std::uint32_t EnumProp(const ObjectNode& node, const std::string& name, std::uint32_t last, std::uint32_t def) {
  const std::uint32_t v = UnitProp(node, name, def);
  // `last` is inclusive, so this fits only enumerations without gaps that start at 0.
  if (v <= last) return v;
  static const diag::KxLogger logger("PolicyBroker.Client");
  const IPersistentObject::ID& id = node.State().id;
  DIAG_LOG(logger, diag::LV_WARN,
           "object " << id.m_Type << "/" << id.m_ID << " \"" << LocProp(node, "Name").Get(LangOf(node))
                     << "\": unknown " << name << " " << v << ", read as " << def);
  return def;
}

bool BoolProp(const ObjectNode& node, const std::string& name, bool def) {
  const Any* v = node.Prop(name);
  return v ? v->GetBool() : def;
}

std::string TextProp(const ObjectNode& node, const std::string& name) {
  const Any* v = node.Prop(name);
  return v ? v->GetText() : std::string();
}

std::vector<std::string> TextListProp(const ObjectNode& node, const std::string& name) {
  const Any* v = node.Prop(name);
  return v ? v->GetTextList() : std::vector<std::string>();
}

std::uint32_t TextCount(const ObjectNode& node, const std::string& name) {
  const Any* v = node.Prop(name);
  return v ? static_cast<std::uint32_t>(v->GetTextList().size()) : 0;
}

std::string TextAt(const ObjectNode& node, const std::string& name, std::uint32_t index) {
  const Any* v = node.Prop(name);
  if (!v || index >= v->GetTextList().size()) throw IllegalOperation("text index out of range");
  return v->GetTextList()[index];
}

void AppendText(ObjectNode& node, const std::string& name, const std::string& utf8) {
  // A property of another kind is refused before the check-out.
  if (const Any* v = node.Prop(name)) v->GetTextList();
  // The empty list is used only when the property is missing; otherwise the text goes to the end
  // of the stored list in place.
  node.EditProp(name, Any::FromTextList({})).MutableTextList().push_back(utf8);
}

void AppendUnit(ObjectNode& node, const std::string& name, std::uint32_t value) {
  if (const Any* v = node.Prop(name)) v->GetUnitList();
  node.EditProp(name, Any::FromUnitList({})).MutableUnitList().push_back(value);
}

IPersistentObjectPtr RefProp(const ObjectNode& node, const std::string& name) {
  const Any* v = node.Prop(name);
  if (!v) return IPersistentObjectPtr();
  const PolicyDB::IDRef& r = v->GetRef();
  // Null here means the view did not find the target, which a caller cannot tell from a missing
  // property.
  return node.RequireView().Find(r.type_id, r.object_id);
}

void DeleteNode(ObjectNode& node) { node.RequireView().Remove(node); }

IVersionedObjectPtr OwnerOf(const ObjectNode& node) {
  const ObjectState& s = node.State();
  // Owner id 0 marks an object without an owner and is answered without needing a view.
  if (s.owner == 0) return IVersionedObjectPtr();
  IPersistentObjectPtr p = node.RequireView().Find(s.ownerType, s.owner);
  return p ? p->As<IVersionedObject>() : IVersionedObjectPtr();
}

}  // namespace PolicyBroker
}  // namespace kstr
