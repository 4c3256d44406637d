#ifndef KSTR_POLICYBROKER_MXE_IPROTOCOLSET_H
#define KSTR_POLICYBROKER_MXE_IPROTOCOLSET_H

#include <cstdint>
#include <string>

#include "IPolicy.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A named set of protocol dispositions of a role (IDispositions.h).
class IProtocolSet : public ITrafficCriterion {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolSetType;
  enum Mode { Normal = 0, Default = 1, MonitorOnly = 2, PermitAll = 3, BlockAll = 4 };
  virtual Mode GetMode() const = 0;
};

// The protocol dispositions a role's protocol sets inherit (one per role).
class IProtocolSetTemplate : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolSetTemplateType;
};

// A protocol group. Ids are the broker's numbers, not external ids: the
// model does not keep them unique.
class IProtocolGroup : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolGroupType;
  virtual std::int16_t GetGroupId() const = 0;
};

// A protocol. GetGroup is null when the protocol names no group.
class IProtocol : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kProtocolType;
  virtual std::int16_t GetProtocolId() const = 0;
  virtual refcnt_ptr<IProtocolGroup> GetGroup() const = 0;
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
