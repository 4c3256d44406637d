#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLSET_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLSET_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IPolicy.h"
#include "IProtocolCriterion.h"
#include "IProtocolDisposition.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A protocol group. Ids are the broker's numbers (GetExternalID gives the
// same number, sign-extended); the model does not keep them unique.
class IProtocolGroup : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolGroupType;
  virtual std::int16_t GetGroupId() const = 0;
};

// A protocol. GetGroup (GetParent) is null when the protocol names no
// group; GetExternalID is the protocol number, sign-extended. Changing the
// parent or the criteria checks the protocol out.
class IProtocol : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolType;
  virtual std::int16_t GetProtocolId() const = 0;
  virtual refcnt_ptr<IProtocolGroup> GetGroup() const = 0;
  refcnt_ptr<IProtocolGroup> GetParent() const { return GetGroup(); }
  virtual void SetParent(const IProtocolGroup* group) = 0;
  // The criteria in stored order; each can delete itself.
  virtual ProtocolCriterionCollectionPtr GetCritera() const = 0;
  virtual void AddCriterion(const std::vector<unsigned char>& blob) = 0;
};

// The own entries of a protocol set or template, by protocol number.
class ProtocolMap {
 public:
  ProtocolMap() {}
  explicit ProtocolMap(std::map<std::int16_t, ProtocolDisposition> entries) : m_entries(std::move(entries)) {}
  // The entry for `protocol`, or nullptr.
  const ProtocolDisposition* Find(const IProtocol& protocol) const {
    auto it = m_entries.find(static_cast<std::int16_t>(protocol.GetExternalID()));
    return it == m_entries.end() ? nullptr : &it->second;
  }
  bool Contains(const IProtocol& protocol) const { return Find(protocol) != nullptr; }
  std::size_t Size() const { return m_entries.size(); }
  const std::map<std::int16_t, ProtocolDisposition>& Entries() const { return m_entries; }

 private:
  std::map<std::int16_t, ProtocolDisposition> m_entries;
};

// A named set of protocol dispositions of a role (IDispositions.h).
// Assigning or removing an entry checks the set out.
class IProtocolSet : public ITrafficCriterion {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolSetType;
  enum Mode { Normal = 0, Default = 1, MonitorOnly = 2, PermitAll = 3, BlockAll = 4 };
  virtual Mode GetMode() const = 0;
  virtual ProtocolMap GetMap() const = 0;
  virtual void AssignDisposition(const IProtocol& protocol, const IProtocolDisposition& disposition) = 0;
  virtual void RemoveEntryFor(const IProtocol& protocol) = 0;
};

// The protocol dispositions a role's protocol sets inherit (one per role).
class IProtocolSetTemplate : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolSetTemplateType;
  virtual ProtocolMap GetMap() const = 0;
  // `lock` 0: the entry is not locked for the roles below.
  virtual void AssignDisposition(const IProtocol& protocol, const IProtocolDisposition& disposition,
                                 std::uint32_t lock) = 0;
  virtual void RemoveEntryFor(const IProtocol& protocol) = 0;
};

refcnt_ptr<IProtocolSet> AddProtocolSet(IRole& role, const std::string& name, IProtocolSet::Mode mode);
// Throws IllegalOperation when the role has one already.
refcnt_ptr<IProtocolSetTemplate> AddProtocolSetTemplate(IRole& role, const std::string& name);
// Null when the role has none.
refcnt_ptr<IProtocolSetTemplate> GetProtocolSetTemplate(const IRole& role);
refcnt_ptr<IProtocolGroup> AddProtocolGroup(IRole& role, std::int16_t id, const std::string& name);
refcnt_ptr<IProtocol> AddProtocol(IRole& role, std::int16_t id, const std::string& name, const IProtocolGroup* group);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
