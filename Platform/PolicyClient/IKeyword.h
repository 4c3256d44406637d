#ifndef KSTR_POLICYBROKER_MXE_IKEYWORD_H
#define KSTR_POLICYBROKER_MXE_IKEYWORD_H

#include <cstdint>
#include <string>

#include "Collection.h"
#include "ICategory.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// The keywords a role's administrators attached to one category: plain
// keyword texts and regular-expression texts (UTF-8), read by count and
// index (an index past the count throws IllegalOperation). Either list may
// be empty.
class IKeyword : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kKeywordType;

  virtual std::uint32_t GetKeywordCount() const = 0;
  virtual std::string GetKeyword(std::uint32_t index) const = 0;
  virtual std::uint32_t GetRegexCount() const = 0;
  virtual std::string GetRegex(std::uint32_t index) const = 0;
  // The category, or null when it is gone.
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;

  virtual void AddKeyword(const std::string& utf8) = 0;
  virtual void AddRegex(const std::string& utf8) = 0;
};

// The role's own keyword objects, in creation order.
CollectionPtr<IKeyword> GetKeywords(const IRole& role);
// A new keyword object of `role` for `category` (IllegalOperation when null).
refcnt_ptr<IKeyword> AddKeyword(IRole& role, const ICategory* category);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
