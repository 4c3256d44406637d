#ifndef KSTR_POLICYBROKER_OBJECTNODE_H
#define KSTR_POLICYBROKER_OBJECTNODE_H

#include <string>

#include "IPersistentObject.h"
#include "PropertyBag.h"

namespace kstr {
namespace PolicyBroker {

class ViewImpl;

// The working-copy record of one object in one view.
struct ObjectState {
  IPersistentObject::ID id;
  std::uint32_t ext = 0;
  std::uint32_t owner = 0;
  std::uint16_t ownerType = 0;
  PolicyDB::PropertyBag props;  // without the store's '$' entries
  bool created = false;         // added in this view, not yet committed
  bool edit = false;            // checked out for edit
  bool lockOnly = false;        // checked out as a lock, unchanged since
  bool deleted = false;         // checked out for delete; gone from collections
};

// What the view needs of every object instance besides its interfaces.
// The view pointer goes null when the view is closed; the object then stays
// readable but refuses changes.
class ObjectNode {
 public:
  virtual ~ObjectNode() = default;
  ObjectState& State() { return m_state; }
  const ObjectState& State() const { return m_state; }
  ViewImpl* View() const { return m_view; }
  void Attach(ViewImpl* view) { m_view = view; }
  void Detach() { m_view = nullptr; }

  // A property, or nullptr.
  const Any* Prop(const std::string& name) const { return m_state.props.Find(name); }
  // Checks the object out (once) and sets the property; a reference value
  // also checks its targets out for reference.
  void SetProp(const std::string& name, Any value);
  // Checks the object out (once) and returns the property for a change in
  // place, set to `absent` first when missing. Not for references: their
  // targets are checked out by SetProp only.
  Any& EditProp(const std::string& name, Any absent);
  // Checks the object out (once) for a change made through this node.
  void Touch();
  // Checks the object out as a lock: unless a change follows, the commit
  // writes nothing for it and only ends the check-out.
  void Lock();
  ViewImpl& RequireView() const;

 protected:
  ObjectState m_state;
  ViewImpl* m_view = nullptr;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
