/*
 * Carries sanctioned cloud applications and domains as plain values between callers and the
 * web-filtering root. Both lists are supplied together when a setting is added; its interface
 * declares getters but no setters for them.
 */
#ifndef KSTR_POLICYBROKER_MXE_ISANCTIONEDAPPS_H
#define KSTR_POLICYBROKER_MXE_ISANCTIONEDAPPS_H

#include <string>
#include <utility>
#include <vector>

#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A forward declaration is enough for the reference below; IWebFiltering.h includes this header,
// so including it here would be circular.
class IWebFiltering;

// One sanctioned cloud application (name and id are UTF-8 texts).
class SanctionedApp {
 public:
  SanctionedApp() {}
  SanctionedApp(std::string name, std::string id, bool selected)
      : m_name(std::move(name)), m_id(std::move(id)), m_selected(selected) {}
  // The reference lives only as long as this object, so copy the text when reading from the
  // temporary vector GetApps returns.
  const std::string& GetName() const { return m_name; }
  const std::string& GetId() const { return m_id; }
  bool IsSelected() const { return m_selected; }

 private:
  std::string m_name;
  std::string m_id;
  bool m_selected = false;
};

// One sanctioned-applications setting of the web-filtering root.
class ISanctionedAppsSetting : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kSanctionedAppsSettingType;
  virtual std::vector<std::string> GetDomains() const = 0;
  virtual std::vector<SanctionedApp> GetApps() const = 0;
};

refcnt_ptr<ISanctionedAppsSetting> AddSanctionedAppsSetting(IWebFiltering& root,
                                                            const std::vector<std::string>& domains,
                                                            const std::vector<SanctionedApp>& apps);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
