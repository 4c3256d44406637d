#ifndef KSTR_POLICYBROKER_SOAP_SOAPENGINE_H
#define KSTR_POLICYBROKER_SOAP_SOAPENGINE_H

// The generated service (types, serialisers, soap_serve) in
// kstr::PolicyBroker::gSOAP, over Debian's gSOAP run time.
// The envelope types (SOAP_ENV__Fault, SOAP_ENV__Detail...) are global;
// first, before the service code switches them off (WITH_NOGLOBAL).
#include "envH.h"
#include "gSOAPH.h"

namespace kstr {
namespace PolicyBroker {
namespace gSOAP {




// The namespace table every engine of the broker uses.
extern const Namespace namespaces[];

}  // namespace gSOAP
}  // namespace PolicyBroker
}  // namespace kstr

#endif
