#ifndef KSTR_CRYPTO_ASN1IA5STRING_H
#define KSTR_CRYPTO_ASN1IA5STRING_H

#include <openssl/types.h>

#include <string>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {

// Handle over an ASN.1 IA5 string; always lent by its owner.
class ASN1IA5String : public PtrWrapper<ASN1_IA5STRING> {
 public:
  // All the string's bytes, embedded NUL bytes included.
  std::string GetValue() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
