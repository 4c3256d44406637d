#ifndef KXREGISTRATIONFACTORY_H
#define KXREGISTRATIONFACTORY_H

#include "KxRegistrationManager.h"

// Access to the process's registration manager of the older diagnostics.
class KxRegistrationFactory {
 public:
  // The one registration manager of the process (never null, never
  // deleted: components keep registering and unregistering by name through
  // it at any time). A non-zero `port` records the diagnostics port the
  // caller configured; 0 leaves it as it is. No server listens on it.
  static KxRegistrationManager* getRegistrationManager(unsigned short port);
  // Drops every registration and the port; the manager stays usable.
  static void releaseRegistrationManager();
};

#endif
