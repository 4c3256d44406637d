#ifndef KSTR_POLICYBROKER_MXE_ISETTING_H
#define KSTR_POLICYBROKER_MXE_ISETTING_H

#include <string>

#include "Any.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// One named global value of the web-filtering model.
class ISetting : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kSettingType;
  virtual std::string GetName() const = 0;  // UTF-8, compared exactly by readers
  virtual Any GetValue() const = 0;
  virtual void SetValue(const Any& value) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
