// The namespace tables: the broker's own, and the global one that Debian's
// gSOAP run time (built outside any C++ namespace) needs to link.
#include "SoapEngine.h"
#include "SoapNamespace.h"

namespace kstr {
namespace PolicyBroker {
namespace gSOAP {

const Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", PolicyDB::kSoapServiceNamespace, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

}  // namespace gSOAP
}  // namespace PolicyBroker
}  // namespace kstr

// The run time's default table; every broker engine sets g::namespaces.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", kstr::PolicyBroker::PolicyDB::kSoapServiceNamespace, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
