#ifndef KSTR_POLICYBROKER_MXE_IYESLIST_H
#define KSTR_POLICYBROKER_MXE_IYESLIST_H

#include <string>
#include <utility>
#include <vector>

#include "IPolicy.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// One regular expression of a yes list (UTF-8 text).
class RegEx {
 public:
  RegEx() {}
  explicit RegEx(std::string value) : m_value(std::move(value)) {}
  const std::string& GetValue() const { return m_value; }

 private:
  std::string m_value;
};

// A role's limited-access filter: permitted URLs and expressions, in order.
class IYesList : public ITargetCriterion {
 public:
  static constexpr std::uint16_t kTypeID = kYesListType;
  virtual std::vector<std::string> GetUrls() const = 0;
  virtual std::vector<RegEx> GetRegExs() const = 0;
};

refcnt_ptr<IYesList> AddYesList(IRole& role, const std::string& name, const std::vector<std::string>& urls,
                                const std::vector<std::string>& regexs);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
