/*
 * Looks a setting up by walking the web-filtering settings one by one and returning the first
 * whose name matches, so each lookup costs time in proportion to their number.
 */
#include "KxDBSaverSettings.h"

#include "ISettings.h"
#include "IWebFiltering.h"

namespace kxdbsaver {

kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ISetting> FindSetting(const kstr::PolicyBroker::IView& view,
                                                                const std::string& name) {
  auto wf = view.GetGlobalContext().GetExtension<kstr::PolicyBroker::MXE::IWebFiltering>();
  if (!wf) return {};
  auto settings = wf->GetSettings()->GetSettings();
  for (auto it = settings->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return {};
}

}  // namespace kxdbsaver
