/*
 * Hands out the single registration manager, creating it on first use; it is never destroyed, so
 * late callers during process exit still find it.
 */
#include "KxRegistrationFactory.h"

namespace {

KxRegistrationManager& Manager() {
  static KxRegistrationManager* s_manager = new KxRegistrationManager();  // used until the process ends
  return *s_manager;
}

}  // namespace

KxRegistrationManager* KxRegistrationFactory::getRegistrationManager(unsigned short port) {
  KxRegistrationManager& m = Manager();
  if (port != 0) m.SetPort(port);
  return &m;
}

void KxRegistrationFactory::releaseRegistrationManager() { Manager().Clear(); }
