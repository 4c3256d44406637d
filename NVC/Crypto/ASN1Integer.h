#ifndef KSTR_CRYPTO_ASN1INTEGER_H
#define KSTR_CRYPTO_ASN1INTEGER_H

#include <openssl/types.h>

#include "PtrWrapper.h"
#include "RawBigNum.h"

namespace kstr {
namespace Crypto {

// Handle over an ASN.1 integer; always lent by its owner.
class ASN1Integer : public PtrWrapper<ASN1_INTEGER> {
 public:
  // Stores the number held by val. Throws Exception on failure.
  void Set(const BigNum& val);
};

}  // namespace Crypto
}  // namespace kstr

#endif
