/*
 * Exposes an octet string's bytes in place, without a copy; a zero length gives two equal ends.
 */
#include "ASN1OctetString.h"

#include <openssl/asn1.h>

namespace kstr {
namespace Crypto {

ASN1OctetString::Range ASN1OctetString::GetValue() const {
  const unsigned char* data = ASN1_STRING_get0_data(Ptr());
  const int len = ASN1_STRING_length(Ptr());
  return Range(data, data + (len > 0 ? len : 0));
}

}  // namespace Crypto
}  // namespace kstr
