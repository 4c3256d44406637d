#ifndef KSTR_POLICYBROKER_MXE_ICATEGORY_H
#define KSTR_POLICYBROKER_MXE_ICATEGORY_H

#include <cstdint>
#include <string>

#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A category of one role; its external id is the category number.
class ICategory : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kCategoryType;
  struct Severity {
    enum Level { None = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };
  };
  static constexpr std::uint16_t kNoReputation = 65535;

  virtual std::uint16_t GetHierarchy() const = 0;
  virtual void SetHierarchy(std::uint16_t hierarchy) = 0;
  virtual std::uint16_t GetReputation() const = 0;  // kNoReputation when none
  virtual void SetReputation(std::uint16_t reputation) = 0;
  virtual refcnt_ptr<ICategory> GetParent() const = 0;  // null for none
  virtual void SetParent(const ICategory* parent) = 0;
  virtual Severity::Level GetSeverity() const = 0;
  virtual void SetSeverity(Severity::Level level) = 0;
  virtual bool IsAddedByAPI() const = 0;
  virtual void SetAddedByAPI(bool added) = 0;
  // The description in the workspace's language.
  virtual std::string GetDescription() const = 0;
  virtual void SetDescription(const std::string& utf8) = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
