#ifndef KSTR_POLICYBROKER_MXE_ICUSTOMIZEDIP_H
#define KSTR_POLICYBROKER_MXE_ICUSTOMIZEDIP_H

#include <cstdint>
#include <string>
#include <vector>

#include "ICategory.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The addresses and address ranges that the API filed under one category of a
// role.
// Texts are UTF-8, in stored order; duplicates are kept.
class ICustomizedIp : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kCustomizedIpType;

  virtual std::vector<std::string> GetStringSequence() const = 0;
  // The category, or null when it is gone.
  virtual refcnt_ptr<ICategory> GetCategory() const = 0;
  virtual void AddString(const std::string& utf8) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
