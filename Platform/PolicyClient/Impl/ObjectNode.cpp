/*
 * Puts the check-out in front of the property writes made here, so that a node without a view, or
 * one whose check-out throws, keeps its old values.
 */
#include "ObjectNode.h"

#include "PolicyExceptions.h"
#include "ViewImpl.h"

namespace kstr {
namespace PolicyBroker {

ViewImpl& ObjectNode::RequireView() const {
  if (!m_view) throw IllegalOperation("the object's view is closed or no longer holds it");
  return *m_view;
}

void ObjectNode::Touch() { RequireView().Edit(*this); }

void ObjectNode::Lock() { RequireView().Edit(*this, true); }

void ObjectNode::SetProp(const std::string& name, Any value) {
  ViewImpl& view = RequireView();
  view.Edit(*this);
  // Targets are checked out while `value` still holds them and before the bag does; the move below
  // hands the value over.
  if (value.GetKind() == Any::Ref) view.Refer(*this, {value.GetRef()});
  if (value.GetKind() == Any::RefList) view.Refer(*this, value.GetRefList());
  m_state.props.Set(name, std::move(value));
}

Any& ObjectNode::EditProp(const std::string& name, Any absent) {
  RequireView().Edit(*this);
  if (Any* v = m_state.props.Find(name)) return *v;
  m_state.props.Set(name, std::move(absent));
  return *m_state.props.Find(name);
}

}  // namespace PolicyBroker
}  // namespace kstr
