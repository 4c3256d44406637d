#ifndef KSTR_CRYPTO_GENERALNAME_H
#define KSTR_CRYPTO_GENERALNAME_H

#include <openssl/types.h>

#include "ASN1IA5String.h"
#include "ASN1OctetString.h"
#include "PtrWrapper.h"

struct GENERAL_NAME_st;

namespace kstr {
namespace Crypto {
class GeneralName;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(GeneralName)

namespace kstr {
namespace Crypto {

// Handle over an X.509 general name (one entry of a subject alternative
// name); freed with GENERAL_NAME_free.
class GeneralName : public PtrWrapper<GENERAL_NAME_st> {
 public:
  // OpenSSL's general-name type (2 DNS name, 7 IP address, ...).
  int GetType() const;
  // The DNS name (lent); kstr::InvalidState for any other type.
  ASN1IA5String* GetDNSName() const;
  // The IP address bytes (lent); kstr::InvalidState for any other type.
  ASN1OctetString* GetIPAddress() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
