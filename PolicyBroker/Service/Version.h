#ifndef KSTR_POLICYBROKER_SERVICE_VERSION_H
#define KSTR_POLICYBROKER_SERVICE_VERSION_H

#include "ComponentVersion.h"

// Exported under their plain names (the program's version script lists them).
extern "C" {
const kstr::PolicyBroker::Common::ComponentVersion* GetComponentVersion();
const char* _GetVersion();
const char* _GetBuild();
const char* _GetDescription();
const char* _GetProductName();
}

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The program's own version record: 8.5.3.13, "SOAP" Exposed 1/2, "Adapter"
// Required 5/5. The program keeps it.
const Common::ComponentVersion* GetComponentVersion();

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
