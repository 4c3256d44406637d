#ifndef KSTR_POLICYBROKER_MXE_IUNFILTEREDURL_H
#define KSTR_POLICYBROKER_MXE_IUNFILTEREDURL_H

#include <cstdint>
#include <string>

#include "ICategory.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A URL that a role's administrators let through unfiltered within one
// category.
class IUnfilteredUrl : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kUnfilteredUrlType;
  virtual std::string GetUrl() const = 0;
  // The category, or null when it is gone.
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;
};

// A new unfiltered URL of `role` for `category` (IllegalOperation when null).
refcnt_ptr<IUnfilteredUrl> AddUnfilteredUrl(IRole& role, const ICategory* category, const std::string& url);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
