/*
 * Carries a batch of object changes from the subscription to its listener as immutable values. A
 * collection takes over a finished vector of records and offers no way to alter it, so readers
 * such as pbwatch's Printer just walk it with an iterator.
 */
#ifndef KSTR_POLICYBROKER_CHANGERECORD_H
#define KSTR_POLICYBROKER_CHANGERECORD_H

#include <cstdint>
#include <vector>

#include "IPersistentObject.h"
#include "RefCounted.h"

namespace kstr {
namespace PolicyBroker {

// One committed change of one object, as the subscription reports it.
class ChangeRecord {
 public:
  // Printer in pbwatch prints any value other than Added or Edited as "Deleted", so a new kind
  // needs a branch there.
  enum Type { Added = 1, Edited = 2, Deleted = 3 };

  ChangeRecord(Type type, std::uint32_t viewID, IPersistentObject::ID objectID)
      : m_type(type), m_viewID(viewID), m_objectID(objectID) {}
  Type GetType() const { return m_type; }
  // The view the change was committed in.
  std::uint32_t GetViewID() const { return m_viewID; }
  IPersistentObject::ID GetObjectID() const { return m_objectID; }

 private:
  Type m_type;
  std::uint32_t m_viewID;
  IPersistentObject::ID m_objectID;
};

// The records of one notification, in commit order.
class ChangeRecordCol : public RefCounted<> {
 public:
  // Refers to the collection's own vector rather than a snapshot, so the collection must outlive
  // it.
  class Iterator {
   public:
    bool AtEnd() const { return m_pos >= m_items.size(); }
    // Throws std::out_of_range at the end, so test AtEnd() first; with no records that holds at
    // once.
    const ChangeRecord& Current() const { return m_items.at(m_pos); }
    void Next() {
      if (!AtEnd()) ++m_pos;
    }

   private:
    friend class ChangeRecordCol;
    explicit Iterator(const std::vector<ChangeRecord>& items) : m_items(items) {}
    const std::vector<ChangeRecord>& m_items;
    std::size_t m_pos = 0;
  };

  explicit ChangeRecordCol(std::vector<ChangeRecord> records) : m_records(std::move(records)) {}
  Iterator GetIterator() const { return Iterator(m_records); }
  std::size_t GetCount() const { return m_records.size(); }
  const std::vector<ChangeRecord>& Records() const { return m_records; }

 private:
  std::vector<ChangeRecord> m_records;
};

using ChangeRecordColConstPtr = refcnt_ptr<const ChangeRecordCol>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
