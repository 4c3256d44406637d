#ifndef KSTR_POLICYBROKER_MXE_ISETTINGS_H
#define KSTR_POLICYBROKER_MXE_ISETTINGS_H

#include <string>

#include "Any.h"
#include "Collection.h"
#include "ISetting.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The settings of a web-filtering root.
class ISettings : public IObject {
 public:
  virtual CollectionPtr<ISetting> GetSettings() const = 0;
  virtual refcnt_ptr<ISetting> AddSetting(const std::string& name, const Any& value) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
