#ifndef KSTR_POLICYBROKER_MXE_ICASBSET_H
#define KSTR_POLICYBROKER_MXE_ICASBSET_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "IPolicy.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// A cloud application or an application type, as a set names it.
class CloudApplication {
 public:
  CloudApplication() {}
  CloudApplication(std::string name, std::int32_t id) : m_name(std::move(name)), m_id(id) {}
  const std::string& GetName() const { return m_name; }
  std::int32_t GetId() const { return m_id; }

 private:
  std::string m_name;
  std::int32_t m_id = 0;
};
class CloudApplicationType {
 public:
  CloudApplicationType() {}
  CloudApplicationType(std::string name, std::int16_t id) : m_name(std::move(name)), m_id(id) {}
  const std::string& GetName() const { return m_name; }
  std::int16_t GetId() const { return m_id; }

 private:
  std::string m_name;
  std::int16_t m_id = 0;
};

// Permit 0 or Block 1; the stored number is handed out unchanged.
class CasbDisposition {
 public:
  CasbDisposition() {}
  explicit CasbDisposition(std::uint32_t action) : m_action(action) {}
  std::uint32_t GetAction() const { return m_action; }

 private:
  std::uint32_t m_action = 0;
};

// A cloud-application set of a role. Its three maps list their entries in
// the order they were added.
class ICasbSet : public ICasbCriterion {
 public:
  static constexpr std::uint16_t kTypeID = kCasbSetType;
  virtual std::vector<std::pair<CloudApplication, CasbDisposition>> GetApps() const = 0;
  virtual std::vector<std::pair<CloudApplicationType, CasbDisposition>> GetAppTypes() const = 0;
  // Risk levels: Unknown 0, Low 1, Medium 2, High 3.
  virtual std::vector<std::pair<std::int16_t, CasbDisposition>> GetRiskLevels() const = 0;
};

refcnt_ptr<ICasbSet> AddCasbSet(IRole& role, const std::string& name);
// Append one entry to a map of `set` (checks it out).
void AddCasbApp(ICasbSet& set, const CloudApplication& app, std::uint32_t action);
void AddCasbAppType(ICasbSet& set, const CloudApplicationType& type, std::uint32_t action);
void AddCasbRiskLevel(ICasbSet& set, std::int16_t level, std::uint32_t action);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
