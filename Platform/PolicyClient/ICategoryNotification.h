#ifndef KSTR_POLICYBROKER_MXE_ICATEGORYNOTIFICATION_H
#define KSTR_POLICYBROKER_MXE_ICATEGORYNOTIFICATION_H

#include <cstdint>

#include "ICategory.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A role's request to be told about requests in one category.
class ICategoryNotification : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kCategoryNotificationType;
  // The category, or null when it is gone.
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;
  // False when requests in the category are not to be logged.
  virtual bool GetLog() const = 0;
};

// A new notification of `role` for `category` (IllegalOperation when null).
refcnt_ptr<ICategoryNotification> AddCategoryNotification(IRole& role, const ICategory* category, bool log = true);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
