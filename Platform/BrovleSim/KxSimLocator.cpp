/*
 * Answers the search for a policy server from the store, and installs itself as the locator's
 * finder when the library loads. Each search is counted before anything can fail.
 */
#include "KxSimLocator.h"

#include <json/value.h>

#include "KxBrovleSimStore.h"

KxSimLocator& KxSimLocator::Instance() {
  static KxSimLocator s_instance;
  return s_instance;
}

KxErrorCode KxSimLocator::Locate(KxString& location) {
  ++m_calls;
  if (const KxErrorCode code = KxBrovleSimStore::Instance().Code("KxBrovleLocator.Locate")) return code;
  const Json::Value found = KxBrovleSimStore::Instance().Section("locator")["location"];
  // An empty text counts as not located, and `location` keeps its old value.
  if (!found.isString() || found.asString().empty()) return ERR_COMMF_SERVER_NOT_LOCATED;
  location = KxString(found.asString());
  return 0;
}

namespace kxsimlocator {
// Installed when the simulator library loads.
struct Installer {
  Installer() { KxBrovleLocator::SetFinder(&KxSimLocator::Instance()); }
};
Installer g_installer;
}  // namespace kxsimlocator
