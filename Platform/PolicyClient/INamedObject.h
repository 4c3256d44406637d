#ifndef KSTR_POLICYBROKER_INAMEDOBJECT_H
#define KSTR_POLICYBROKER_INAMEDOBJECT_H

#include <string>

#include "IVersionedObject.h"
#include "LocString.h"

namespace kstr {
namespace PolicyBroker {

// A versioned object with a localised name and description.
class INamedObject : public IVersionedObject {
 public:
  // The name in the workspace's language (UTF-8).
  virtual std::string GetName() const = 0;
  virtual LocString GetLocName() const = 0;
  virtual void SetLocName(const LocString& name) = 0;
  virtual LocString GetLocDescription() const = 0;
  virtual void SetLocDescription(const LocString& description) = 0;
};

}  // namespace PolicyBroker
}  // namespace kstr

#endif
