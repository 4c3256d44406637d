#ifndef KSTR_CRYPTO_RSAKEY_H
#define KSTR_CRYPTO_RSAKEY_H

#include <openssl/types.h>

#include "PtrWrapper.h"
#include "RawBigNum.h"

namespace kstr {
namespace Crypto {
class RSAKey;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(RSAKey)

namespace kstr {
namespace Crypto {

// Handle over an OpenSSL RSA key; freed with RSA_free.
class RSAKey : public PtrWrapper<RSA> {
 public:
  // A new key pair of `bits` bits with public exponent `ex`. Throws
  // Exception on failure (nothing is leaked).
  static owning_ptr<RSAKey> Generate(int bits, const BigNum& ex);
};

}  // namespace Crypto
}  // namespace kstr

#endif
