#ifndef KSTR_POLICYDB_SOAPNAMESPACE_H
#define KSTR_POLICYDB_SOAPNAMESPACE_H

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// The broker's SOAP service namespace, the same in the broker and its clients.
inline constexpr char kSoapServiceNamespace[] = "urn:kestrion:policybroker:1";

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
