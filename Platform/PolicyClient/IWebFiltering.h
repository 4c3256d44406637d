#ifndef KSTR_POLICYBROKER_MXE_IWEBFILTERING_H
#define KSTR_POLICYBROKER_MXE_IWEBFILTERING_H

#include <string>

#include "IApiCredential.h"
#include "ICatToRC.h"
#include "ICategorySet.h"
#include "ILoggingDisposition.h"
#include "IDispositions.h"
#include "IProtocolSet.h"
#include "ISanctionedApps.h"
#include "INamedObject.h"
#include "IRole.h"
#include "ISettings.h"
#include "IView.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The root of the web-filtering model (IGlobalContext::GetExtension).
class IWebFiltering : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kWebFilteringType;

  // The root role (database defaults), or null before it is made.
  virtual refcnt_ptr<IRole> GetRootRole() const = 0;
  virtual refcnt_ptr<ISettings> GetSettings() const = 0;
  // The category-to-risk-class links in force for `role`: the root role's
  // set links, then the own links of each role from below the root down to
  // `role`, in link order (a set link adds its pair when absent, an unset
  // link removes it). Pairs are compared by category and risk-class number.
  virtual CatToRCCollectionPtr GetEffectiveCatToRCs(const IRole& role) const = 0;
  // The dispositions in force for `set` within `role`: the set's own
  // entries; then, for each category (protocol) the set does not list, the
  // entry of the nearest category-set (protocol-set) template, going from
  // `role` up through its parent roles to the root role. In ascending
  // category number (protocol id).
  virtual CategoryDispositionCollectionPtr GetEffectiveCategoryDispositions(const IRole& role,
                                                                            const ICategorySet& set) const = 0;
  virtual ProtocolDispositionCollectionPtr GetEffectiveProtocolDispositions(const IRole& role,
                                                                            const IProtocolSet& set) const = 0;
  // The sanctioned-applications settings, in creation order.
  virtual CollectionPtr<ISanctionedAppsSetting> GetSanctionedAppsSettings() const = 0;
  // Every logging disposition of the view, in the library's order.
  virtual CollectionPtr<ILoggingDisposition> GetLoggingDispositions() const = 0;
  virtual refcnt_ptr<IRole> AddRootRole(const LocString& name) = 0;
  virtual refcnt_ptr<IApiCredential> AddApiCredential(const std::string& userName, const Password& password) = 0;
};

// Makes the web-filtering root in `view` (once per database).
refcnt_ptr<IWebFiltering> AddWebFiltering(IView& view, const LocString& name);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
