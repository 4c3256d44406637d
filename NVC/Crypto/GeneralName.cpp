/*
 * Reads the value of an OpenSSL general name. The value sits in a union, so each getter checks the
 * type tag before it touches its member; without that check a pointer to some other kind of value
 * would be wrapped.
 */
#include "GeneralName.h"

#include <openssl/x509v3.h>

#include "BasicException.h"

void kstr::Delete<kstr::Crypto::GeneralName>::operator()(kstr::Crypto::GeneralName* p) const {
  GENERAL_NAME_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

int GeneralName::GetType() const { return Ptr()->type; }

ASN1IA5String* GeneralName::GetDNSName() const {
  if (Ptr()->type != GEN_DNS) throw kstr::InvalidState("GetDNSName", "GeneralName does not hold DNS name");
  return WrapPtr<ASN1IA5String>(Ptr()->d.dNSName);
}

ASN1OctetString* GeneralName::GetIPAddress() const {
  if (Ptr()->type != GEN_IPADD) throw kstr::InvalidState("GetIPAddress", "GeneralName does not hold IP address");
  return WrapPtr<ASN1OctetString>(Ptr()->d.iPAddress);
}

}  // namespace Crypto
}  // namespace kstr
