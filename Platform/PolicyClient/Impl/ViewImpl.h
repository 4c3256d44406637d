#ifndef KSTR_POLICYBROKER_VIEWIMPL_H
#define KSTR_POLICYBROKER_VIEWIMPL_H

#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ChangeRecord.h"
#include "IDatastore.h"
#include "IView.h"
#include "LangID.h"
#include "ObjectNode.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {

class WorkspaceImpl;

// A view: the objects of one broker view id, loaded per type on first use,
// and the working copy of this client's uncommitted changes. Owns its object
// instances; when the view goes, they are detached (readable, not
// changeable). Not thread-safe.
class ViewImpl : public RefCounted<ThreadSafeCount, IView> {
 public:
  ViewImpl(refcnt_ptr<WorkspaceImpl> workspace, std::uint32_t viewID);
  ~ViewImpl() override;

  // IView.
  void Advance(std::uint32_t viewID) override;
  std::uint32_t GetID() const override { return m_viewID; }
  const IGlobalContext& GetGlobalContext() const override { return m_context; }
  IPersistentObjectPtr GetObject(const IPersistentObject::ID& id) const override;
  void Checkin() override;
  void Revert(std::uint32_t checkpoint) override;
  bool HasChanges() const override { return m_changelist != 0; }

  // What Checkin would commit now: one record per object it would create,
  // change or delete (view 0), in object id order.
  std::vector<ChangeRecord> PendingChanges() const;
  // The properties a check-in stores for object `id` as this view holds it
  // (its working copy when changed), as the bag's wire bytes; empty when
  // the view holds no live object `id`.
  std::vector<unsigned char> StoredProperties(const IPersistentObject::ID& id) const;

  // For the objects.
  const LangID& Lang() const;
  // Checks `node` out for edit once; `lockOnly` marks a check-out that is
  // no change by itself (any later Edit makes it one).
  void Edit(ObjectNode& node, bool lockOnly = false);
  void Remove(ObjectNode& node);
  void Refer(ObjectNode& from, const std::vector<PolicyDB::IDRef>& targets);
  // Creates an object of `type` under `owner` (null for a root); ext as in
  // CheckOutForAdd. Throws AddFailure or CheckoutFailure.
  IPersistentObjectPtr Add(std::uint16_t type, const ObjectNode* owner, std::uint32_t ext,
                           PolicyDB::PropertyBag props);
  // Live objects of `type`, in id order; owner 0 means any owner.
  std::vector<IPersistentObjectPtr> Objects(std::uint16_t type, std::uint32_t owner = 0) const;
  IPersistentObjectPtr Find(std::uint16_t type, std::uint32_t id) const;
  // External ids of the live objects of `type` (a walk without handles).
  std::vector<std::uint32_t> ExternalIDs(std::uint16_t type) const;

 protected:
  Collection<IPersistentObject>::Query AllOfType(std::uint16_t type) const override;

 private:
  struct Entry {
    IPersistentObjectPtr object;
    ObjectNode* node;
  };
  class Context : public IGlobalContext {
   public:
    explicit Context(const ViewImpl& view) : m_view(view) {}

   protected:
    IPersistentObjectPtr GetExtensionObject(std::uint16_t type) const override;

   private:
    const ViewImpl& m_view;
  };

  void Load(std::uint16_t type) const;
  void Upsert(const PolicyDB::PropertyBag& bag) const;
  void Refresh(std::uint32_t viewID);
  void EnsureChangelist();
  void ReleaseChangelist();
  void Publish() const;
  [[noreturn]] void ThrowCheckoutFailure(const PolicyDB::CheckoutResult& r, const char* what) const;

  refcnt_ptr<WorkspaceImpl> m_ws;
  std::uint32_t m_viewID;
  std::uint32_t m_changelist = 0;
  Context m_context;
  // Loading on first read is part of reading, hence mutable.
  mutable std::set<std::uint16_t> m_loaded;
  mutable std::map<std::uint32_t, Entry> m_objects;
  mutable std::map<std::uint16_t, std::set<std::uint32_t>> m_byType;
  // (type, owner) -> ids: owned-object walks run per object while loading
  // policies, so they must not scan the whole type.
  mutable std::map<std::pair<std::uint16_t, std::uint32_t>, std::set<std::uint32_t>> m_byOwner;
  // Objects the change list holds a reference check-out of: the broker
  // keeps such a check-out until the change list ends.
  std::unordered_set<std::uint32_t> m_referred;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
