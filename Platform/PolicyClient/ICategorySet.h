#ifndef KSTR_POLICYBROKER_MXE_ICATEGORYSET_H
#define KSTR_POLICYBROKER_MXE_ICATEGORYSET_H

#include "ICategoryDisposition.h"
#include "INamedObject.h"
#include "IPolicy.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A named set of category dispositions of a role.
class ICategorySet : public ITargetCriterion {
 public:
  static constexpr std::uint16_t kTypeID = kCategorySetType;
  enum Mode { Normal = 0, Default = 1, MonitorOnly = 2, PermitAll = 3, BlockAll = 4 };
  virtual Mode GetMode() const = 0;
  virtual void SetMode(Mode mode) = 0;
  // Own entries; assigning or removing one checks the set out.
  virtual CategoryMap GetMap() const = 0;
  virtual void AssignDisposition(const ICategory& category, const ICategoryDisposition& disposition) = 0;
  virtual void RemoveEntryFor(const ICategory& category) = 0;
};

// The template every new category set of a role starts from.
class ICategorySetTemplate : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kCategorySetTemplateType;
  virtual CategoryMap GetMap() const = 0;
  // `lock` 0: the entry is not locked for the roles below.
  virtual void AssignDisposition(const ICategory& category, const ICategoryDisposition& disposition,
                                 std::uint32_t lock) = 0;
  virtual void RemoveEntryFor(const ICategory& category) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
