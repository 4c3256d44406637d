#ifndef KSTR_POLICYBROKER_MXE_IRECATEGORIZEDURL_H
#define KSTR_POLICYBROKER_MXE_IRECATEGORIZEDURL_H

#include <cstdint>
#include <string>

#include "ICategory.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// URLs and regular expressions that a role's administrators placed into one
// category. Texts are UTF-8, read by count and index (an index past the
// count throws IllegalOperation).
class IRecategorizedUrl : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kRecategorizedUrlType;

  virtual std::uint32_t GetUrlCount() const = 0;
  virtual std::string GetUrl(std::uint32_t index) const = 0;
  virtual std::uint32_t GetRegexCount() const = 0;
  virtual std::string GetRegex(std::uint32_t index) const = 0;
  // The category, or null when it is gone.
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;

  virtual void AddUrl(const std::string& utf8) = 0;
  virtual void AddRegex(const std::string& utf8) = 0;
  virtual void SetCategory(const ICategory* category) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
