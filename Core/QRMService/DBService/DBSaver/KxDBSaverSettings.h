#ifndef KXDBSAVERSETTINGS_H
#define KXDBSAVERSETTINGS_H

#include <string>

#include "ISetting.h"
#include "IView.h"

namespace kxdbsaver {

// The web-filtering setting named `name` (exact, case-sensitive), or null;
// null too when the view has no web-filtering root.
kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ISetting> FindSetting(const kstr::PolicyBroker::IView& view,
                                                                const std::string& name);

}  // namespace kxdbsaver

#endif
