/*
 * Serves reads from a local copy of broker objects and collects changes under one broker change
 * list until they are committed or undone. Reads pass through Load, which fetches a type once and
 * feeds each bag to Upsert. Writes first get the broker's check-out, allocating the change list on
 * demand, and then set flags in the node's ObjectState. Checkin turns those flags into create,
 * modify and delete lists through PendingOp. Checkin, Revert and Advance all end in Refresh, which
 * fetches the loaded types again and overwrites or drops the local state. Each change of view id
 * or change list is published to the workspace, whose ping reports it to the broker.
 */
#include "ViewImpl.h"

#include <algorithm>

#include "BagKeys.h"
#include "BrokerCall.h"
#include "IVersionedObject.h"
#include "ObjectFactory.h"
#include "PolicyExceptions.h"
#include "TestHookPoint.h"
#include "WorkspaceImpl.h"

namespace kstr {
namespace PolicyBroker {

using namespace PolicyDB;

namespace {
// Travels inside the property bag but is kept out of ObjectState::props: Upsert moves it to
// ownerType and Written puts it back.
constexpr const char* kOwnerType = "OwnerType";

// The properties a check-in stores for an object (Upsert reads them back).
PropertyBag Written(const ObjectState& s) {
  PropertyBag props = s.props;
  if (s.owner) props.Set(kOwnerType, Any::FromUnit(s.ownerType));
  return props;
}

// What a check-in does with an object: a ChangeRecord::Type, or 0 for
// nothing. A lock alone is no change (subscribers would reload for
// nothing); the commit ends its check-out all the same.
int PendingOp(const ObjectState& s) {
  // Created is tested before deleted, so an object added and removed within the same change list
  // yields 0 and the commit does not mention it.
  if (s.created) return s.deleted ? 0 : ChangeRecord::Added;
  if (s.deleted) return ChangeRecord::Deleted;
  if (s.edit && !s.lockOnly) return ChangeRecord::Edited;
  return 0;
}

std::vector<IPersistentObject::ID> ToIDs(const std::vector<IDRef>& refs) {
  std::vector<IPersistentObject::ID> out;
  for (const IDRef& r : refs) out.emplace_back(r.type_id, r.object_id);
  return out;
}
}  // namespace

ViewImpl::ViewImpl(refcnt_ptr<WorkspaceImpl> workspace, std::uint32_t viewID)
    : m_ws(std::move(workspace)), m_viewID(viewID), m_context(*this) {
  // Resolved to a number once, so that types loaded later come from the same view as the first,
  // even if others commit in between.
  if (m_viewID == IWorkspace::LatestView) m_viewID = m_ws->CurrentView();
  Publish();
}

ViewImpl::~ViewImpl() {
  if (m_changelist != 0) {
    try {
      ReleaseChangelist();
    } catch (const std::exception&) {
      // The broker drops stale change lists itself.
    }
  }
  // Clients may still hold handles to these objects, so the nodes must lose their pointer to this
  // view before it goes.
  for (auto& [id, e] : m_objects) e.node->Detach();
  // Has to come after ReleaseChangelist, which publishes and would enter this view in the
  // workspace's table again.
  m_ws->Untrack(this);
}

void ViewImpl::Publish() const { m_ws->Track(this, m_viewID, m_changelist); }

const LangID& ViewImpl::Lang() const { return m_ws->GetLangID(); }

// --- reading ---

void ViewImpl::Load(std::uint16_t type) const {
  if (m_loaded.count(type)) return;
  PropertyBagList bags;
  BrokerCall([&] { m_ws->Store().GetVersionedObjects(m_ws->Token(), m_viewID, type, bags); });
  for (const PropertyBag& b : bags) Upsert(b);
  // Marked even when the broker returned no objects, so an empty type is not asked for again.
  // After a failed call the type stays unmarked and the next read tries again.
  m_loaded.insert(type);
}

void ViewImpl::Upsert(const PropertyBag& bag) const {
  std::uint32_t id = bag.Get(BagKeys::kObjectID).GetUnit();
  auto type = static_cast<std::uint16_t>(bag.Get(BagKeys::kTypeID).GetUnit());
  auto it = m_objects.find(id);
  if (it == m_objects.end()) {
    ObjectNode* node = nullptr;
    IPersistentObjectPtr obj = ObjectFactory::Make(type, &node);
    node->Attach(const_cast<ViewImpl*>(this));
    it = m_objects.emplace(id, Entry{obj, node}).first;
    m_byType[type].insert(id);
  }
  ObjectState& s = it->second.node->State();
  std::uint32_t owner = bag.Get(BagKeys::kOwner).GetUnit();
  // Moves the object between owner sets. If object 12 passes from owner 7 to owner 9, it leaves
  // the set of (type, 7) here and joins that of (type, 9) below. A node just made does not carry
  // this id yet and has nothing to leave.
  if (s.id.m_ID == id && s.owner != owner) m_byOwner[{type, s.owner}].erase(id);
  m_byOwner[{type, owner}].insert(id);
  // Resets the created, edit, deleted and lockOnly flags along with the properties, which is how a
  // refresh ends the working copy. The node itself stays, so handles that clients hold show the
  // new values.
  s = ObjectState();
  s.id = IPersistentObject::ID(type, id);
  s.ext = bag.Get(BagKeys::kExtID).GetUnit();
  s.owner = owner;
  for (const auto& [name, value] : bag.Values()) {
    // Names starting with '$' stay out of props, and so out of what a check-in writes back.
    if (!name.empty() && name[0] == '$') continue;
    if (name == kOwnerType) {
      s.ownerType = static_cast<std::uint16_t>(value.GetUnit());
      continue;
    }
    s.props.Set(name, value);
  }
}

IPersistentObjectPtr ViewImpl::Find(std::uint16_t type, std::uint32_t id) const {
  Load(type);
  auto it = m_objects.find(id);
  // Objects are keyed by id alone, so the type must be compared: asking for id 12 as type 5 gives
  // null when 12 is loaded as type 6. An object removed but not yet committed also counts as
  // absent.
  if (it == m_objects.end() || it->second.node->State().id.m_Type != type || it->second.node->State().deleted) {
    return IPersistentObjectPtr();
  }
  return it->second.object;
}

IPersistentObjectPtr ViewImpl::GetObject(const IPersistentObject::ID& id) const {
  test::FaultPoint("GetObject");
  return Find(id.m_Type, id.m_ID);
}

std::vector<IPersistentObjectPtr> ViewImpl::Objects(std::uint16_t type, std::uint32_t owner) const {
  Load(type);
  std::vector<IPersistentObjectPtr> out;
  const std::set<std::uint32_t>* ids = nullptr;
  if (owner == 0) {
    auto t = m_byType.find(type);
    if (t != m_byType.end()) ids = &t->second;
  } else {
    auto t = m_byOwner.find({type, owner});
    if (t != m_byOwner.end()) ids = &t->second;
  }
  if (ids == nullptr) return out;
  out.reserve(ids->size());
  // Removed objects stay in the index until the next refresh, hence the check on each one. The set
  // is ordered, which gives the id order the header promises.
  for (std::uint32_t id : *ids) {
    const Entry& e = m_objects.at(id);
    if (!e.node->State().deleted) out.push_back(e.object);
  }
  return out;
}

std::vector<std::uint32_t> ViewImpl::ExternalIDs(std::uint16_t type) const {
  test::FaultPoint("GetAllObjects");  // a read of every object of the type, like AllOfType
  Load(type);
  std::vector<std::uint32_t> out;
  for (const auto& [id, e] : m_objects) {
    const ObjectState& s = e.node->State();
    if (s.id.m_Type == type && !s.deleted) out.push_back(s.ext);
  }
  return out;
}

Collection<IPersistentObject>::Query ViewImpl::AllOfType(std::uint16_t type) const {
  test::FaultPoint("GetAllObjects");
  // The collection keeps the view alive while it exists.
  refcnt_ptr<const ViewImpl> self(this, true);
  return [self, type] { return self->Objects(type); };
}

IPersistentObjectPtr ViewImpl::Context::GetExtensionObject(std::uint16_t type) const {
  std::vector<IPersistentObjectPtr> all = m_view.Objects(type);
  // With several objects of the type, the one with the lowest id is returned.
  return all.empty() ? IPersistentObjectPtr() : all.front();
}

// --- writing ---

void ViewImpl::EnsureChangelist() {
  if (m_changelist != 0) return;
  PropertyBag out;
  BrokerCall([&] { m_ws->Store().AllocChangelist(m_ws->Token(), m_viewID, m_ws->Holder(), out); });
  m_changelist = out.Get(BagKeys::kChangelistID).GetUnit();
  Publish();
}

void ViewImpl::ReleaseChangelist() {
  std::uint32_t cl = m_changelist;
  // Cleared and published before the broker call, so if that call fails the view no longer counts
  // the list as its own and the destructor does not try to free it again. The reference check-outs
  // end with the list, so m_referred goes too.
  m_changelist = 0;
  m_referred.clear();
  Publish();
  BrokerCall([&] { m_ws->Store().FreeChangelist(m_ws->Token(), cl); });
}

void ViewImpl::ThrowCheckoutFailure(const CheckoutResult& r, const char* what) const {
  // Blames an outdated view only when the broker gives no other reason. With this view at 10 and
  // LastViewID 12, and no user or referrer named, nonLatest is true; with CheckedOutBy filled in
  // it is false.
  bool nonLatest = r.CheckedOutBy.empty() && r.DeletedBy.empty() && r.ReferencedBy.empty() &&
                   !r.ReferencedByObjects && r.LastViewID > m_viewID;
  throw IVersionedObject::CheckoutFailure(std::string(what) + " refused", r.CheckedOutBy, r.DeletedBy,
                                          r.ReferencedBy, r.ReferencedByObjects, nonLatest, ToIDs(r.FailedObjects));
}

void ViewImpl::Edit(ObjectNode& node, bool lockOnly) {
  ObjectState& s = node.State();
  if (s.deleted) throw IllegalOperation("change of a deleted object");
  // A created object belongs to this change list already and goes to the broker whole, so it needs
  // no check-out for edit.
  if (s.created) return;
  if (s.edit) {
    // Once a real edit has been made the mark stays off: lock, edit, lock gives true, false,
    // false. The check-out itself is not requested again.
    s.lockOnly = s.lockOnly && lockOnly;
    return;
  }
  EnsureChangelist();
  CheckoutResult r;
  CheckoutList edits{ObjectCheckout(s.id.m_Type, s.id.m_ID)};
  BrokerCall([&] { m_ws->Store().Perform(m_ws->Token(), m_changelist, {}, edits, {}, r); });
  if (!r.Success) ThrowCheckoutFailure(r, "check-out for edit");
  // Set only after the broker has agreed, so a refusal leaves the object unchanged and a later
  // Edit asks again.
  s.edit = true;
  s.lockOnly = lockOnly;
}

void ViewImpl::Remove(ObjectNode& node) {
  ObjectState& s = node.State();
  if (s.deleted) return;
  // The broker judges committed referrers; this working copy's new or
  // changed objects are judged here.
  for (const auto& [id, e] : m_objects) {
    const ObjectState& o = e.node->State();
    if (o.deleted || &o == &s || !(o.created || o.edit)) continue;
    // Ownership counts as a reference: a new object 30 under owner 12 blocks the removal of 12
    // until 30 has been removed. The refusal comes before any broker call or change of state.
    bool refers = o.owner == s.id.m_ID;
    for (const auto& [name, v] : o.props.Values()) {
      if (v.GetKind() == Any::Ref && v.GetRef().object_id == s.id.m_ID) refers = true;
      if (v.GetKind() == Any::RefList) {
        for (const IDRef& r : v.GetRefList()) refers = refers || r.object_id == s.id.m_ID;
      }
    }
    if (refers) {
      throw IVersionedObject::CheckoutFailure("delete refused", "", "", "", true, false, {o.id, s.id});
    }
  }
  if (!s.created) {
    EnsureChangelist();
    CheckoutResult r;
    CheckoutList deletes{ObjectCheckout(s.id.m_Type, s.id.m_ID)};
    BrokerCall([&] { m_ws->Store().Perform(m_ws->Token(), m_changelist, {}, {}, deletes, r); });
    if (!r.Success) ThrowCheckoutFailure(r, "check-out for delete");
  }
  // Only flagged here. The entry stays in m_objects so that Checkin can list the delete and Revert
  // can bring the object back.
  s.deleted = true;
  m_referred.erase(s.id.m_ID);
}

void ViewImpl::Refer(ObjectNode& from, const std::vector<IDRef>& targets) {
  CheckoutList refs;
  std::set<std::uint32_t> asked;
  for (const IDRef& t : targets) {
    // A list property is set whole for each entry added: targets the change
    // list holds already (none deleted: Remove forgets them) are passed at
    // once, the others asked for once each.
    if (m_referred.count(t.object_id)) continue;
    auto it = m_objects.find(t.object_id);
    // An object created in this view is known to this change list alone, so there is no committed
    // target to check out.
    if (it != m_objects.end() && it->second.node->State().created) continue;
    if (it != m_objects.end() && it->second.node->State().deleted) {
      throw IllegalOperation("reference to a deleted object");
    }
    // For targets 5, 5 and 7 with 7 already in m_referred, the broker is asked about 5 once.
    if (!asked.insert(t.object_id).second) continue;
    ObjectCheckout c(t.type_id, t.object_id);
    c.m_FromType = from.State().id.m_Type;
    c.m_FromID = from.State().id.m_ID;
    refs.push_back(c);
  }
  if (refs.empty()) return;
  EnsureChangelist();
  CheckoutResult r;
  BrokerCall([&] { m_ws->Store().Perform(m_ws->Token(), m_changelist, refs, {}, {}, r); });
  if (!r.Success) ThrowCheckoutFailure(r, "check-out for reference");
  // Recorded after success only: after a refusal the same targets are asked for again.
  m_referred.insert(asked.begin(), asked.end());
}

IPersistentObjectPtr ViewImpl::Add(std::uint16_t type, const ObjectNode* owner, std::uint32_t ext,
                                   PropertyBag props) {
  if (owner && owner->State().deleted) throw IllegalOperation("add under a deleted object");
  // The type must be in m_loaded before an object of it is added. Refresh fetches loaded types
  // only and drops each object it does not find there, so the new object would otherwise vanish
  // from the view right after its own check-in.
  Load(type);
  EnsureChangelist();
  AddResult r;
  std::uint32_t ownerID = owner ? owner->State().id.m_ID : 0;
  BrokerCall([&] { m_ws->Store().CheckOutForAdd(m_ws->Token(), m_changelist, ownerID, type, ext, r); });
  if (r.ExtIDStatus == ExtIDOutOfIDs || r.ExtIDStatus == ExtIDDuplicate) {
    throw IVersionedObject::AddFailure(r.ExtIDStatus == ExtIDOutOfIDs ? "no external id left"
                                                                      : "external id " + std::to_string(ext) + " taken",
                                       r.ExtIDStatus == ExtIDOutOfIDs, r.ExtIDStatus == ExtIDDuplicate);
  }
  if (r.NewID == 0) {
    throw IVersionedObject::CheckoutFailure("add refused", "", r.DeletedBy, "", false, false,
                                            {IPersistentObject::ID(owner ? owner->State().id.m_Type : 0, ownerID)});
  }
  ObjectNode* node = nullptr;
  IPersistentObjectPtr obj = ObjectFactory::Make(type, &node);
  node->Attach(this);
  ObjectState& s = node->State();
  s.id = IPersistentObject::ID(type, r.NewID);
  s.ext = r.ExtID;
  s.owner = ownerID;
  // The broker call above takes only the owner's id. The owner's type is kept here and stored
  // among the properties by Written.
  s.ownerType = owner ? owner->State().id.m_Type : 0;
  s.props = std::move(props);
  s.created = true;
  m_objects.emplace(r.NewID, Entry{obj, node});
  m_byType[type].insert(r.NewID);
  m_byOwner[{type, ownerID}].insert(r.NewID);
  return obj;
}

std::vector<ChangeRecord> ViewImpl::PendingChanges() const {
  std::vector<ChangeRecord> records;
  if (m_changelist == 0) return records;
  for (const auto& [id, e] : m_objects) {
    const int op = PendingOp(e.node->State());
    if (op != 0) records.emplace_back(static_cast<ChangeRecord::Type>(op), 0, e.node->State().id);
  }
  return records;
}

std::vector<unsigned char> ViewImpl::StoredProperties(const IPersistentObject::ID& id) const {
  Load(id.m_Type);
  const auto it = m_objects.find(id.m_ID);
  if (it == m_objects.end()) return {};
  const ObjectState& s = it->second.node->State();
  if (s.id.m_Type != id.m_Type || s.deleted) return {};
  return Written(s).Encode();
}

void ViewImpl::Checkin() {
  test::FaultPoint("Checkin");
  if (m_changelist == 0) return;
  CreateList creates;
  ModifyList modifies;
  DeleteList deletes;
  for (const auto& [id, e] : m_objects) {
    const ObjectState& s = e.node->State();
    const int op = PendingOp(s);
    if (op == ChangeRecord::Added) {
      ObjectCreate c;
      c.m_Type = s.id.m_Type;
      c.m_ID = s.id.m_ID;
      c.m_Owner = s.owner;
      c.m_ExtID = s.ext;
      c.m_Props = Written(s);
      creates.push_back(std::move(c));
    } else if (op == ChangeRecord::Deleted) {
      deletes.emplace_back(s.id.m_Type, s.id.m_ID);
    } else if (op == ChangeRecord::Edited) {
      ObjectModify m;
      m.m_Type = s.id.m_Type;
      m.m_ID = s.id.m_ID;
      m.m_Props = Written(s);
      modifies.push_back(std::move(m));
    }
  }
  // If this throws, the change list and all flags are still in place, so the caller can try again
  // or revert. The lists may be empty when the change list holds only locks or reference
  // check-outs.
  std::uint32_t view =
      BrokerCall([&] { return m_ws->Store().Checkin(m_ws->Token(), m_changelist, creates, modifies, deletes); });
  // The list is given up before the refresh, which then loads the view the commit returned and
  // clears the flags of the objects just written.
  ReleaseChangelist();
  Refresh(view);
}

void ViewImpl::Revert(std::uint32_t checkpoint) {
  test::FaultPoint("Revert");
  if (checkpoint != 0) throw IllegalOperation("revert to a checkpoint other than 0");
  if (m_changelist != 0) {
    std::uint32_t cl = m_changelist;
    BrokerCall([&] { m_ws->Store().UndoCheckouts(m_ws->Token(), cl, 0); });
    ReleaseChangelist();
  }
  // Reloading the same view id undoes the working copy: edited values are overwritten, removed
  // objects come back, and created ones, unknown to that view, are dropped and detached.
  Refresh(m_viewID);
}

void ViewImpl::Advance(std::uint32_t viewID) {
  test::FaultPoint("Advance");
  // Refresh would overwrite edited objects and drop created ones, so changes must be checked in or
  // reverted first.
  if (m_changelist != 0) throw IllegalOperation("advance of a view with uncommitted changes");
  if (viewID == IWorkspace::LatestView) viewID = m_ws->CurrentView();
  Refresh(viewID);
}

void ViewImpl::Refresh(std::uint32_t viewID) {
  // Everything is fetched into this map before anything is applied, so a broker failure on the
  // third type does not leave the first two at a newer view.
  std::map<std::uint16_t, PropertyBagList> fresh;
  for (std::uint16_t type : m_loaded) {
    BrokerCall([&] { m_ws->Store().GetVersionedObjects(m_ws->Token(), viewID, type, fresh[type]); });
  }
  // Nothing above changed the view: a failure leaves it as it was.
  m_viewID = viewID;
  Publish();
  std::set<std::uint32_t> seen;
  for (const auto& [type, bags] : fresh) {
    for (const PropertyBag& b : bags) {
      Upsert(b);
      seen.insert(b.Get(BagKeys::kObjectID).GetUnit());
    }
  }
  // Every object held belongs to a loaded type, so an id missing from the fresh bags is really
  // gone from this view and not merely unloaded. This covers deletes, whether ours or another
  // client's, and reverted additions.
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    it->second.node->State().deleted = true;
    it->second.node->Detach();
    const ObjectState& s = it->second.node->State();
    // The index entries are erased first because s refers to state inside the node, which the
    // erase of the map entry may free.
    m_byType[s.id.m_Type].erase(it->first);
    m_byOwner[{s.id.m_Type, s.owner}].erase(it->first);
    it = m_objects.erase(it);
  }
}

}  // namespace PolicyBroker
}  // namespace kstr
