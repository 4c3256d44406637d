#ifndef KSTR_CRYPTO_ASN1OCTETSTRING_H
#define KSTR_CRYPTO_ASN1OCTETSTRING_H

#include <openssl/types.h>

#include <utility>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {

// Handle over an ASN.1 octet string; always lent by its owner.
class ASN1OctetString : public PtrWrapper<ASN1_OCTET_STRING> {
 public:
  typedef std::pair<const unsigned char*, const unsigned char*> Range;
  // [first byte, one past the last); valid while the owner keeps the value.
  Range GetValue() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
