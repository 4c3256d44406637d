#ifndef KXDIAGNOSTICMANAGER_H
#define KXDIAGNOSTICMANAGER_H

#include "KxRegistrationFactory.h"

// The older print-self registry under the name some components use: the
// process's one registration manager.
class KxDiagnosticManager {
 public:
  static KxRegistrationManager* getInstance() { return KxRegistrationFactory::getRegistrationManager(0); }
};

#endif
