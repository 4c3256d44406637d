#ifndef KSTR_CRYPTO_BIOSTREAM_H
#define KSTR_CRYPTO_BIOSTREAM_H

#include <openssl/bio.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class BIOStream;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(BIOStream)

namespace kstr {
namespace Crypto {

// Handle over an OpenSSL BIO; freed with BIO_free.
class BIOStream : public PtrWrapper<BIO> {
 public:
  // A new BIO of the method (BIO_new); the caller owns the result. Throws
  // Exception on failure.
  static BIOStream* Create(const BIO_METHOD* method);
};

}  // namespace Crypto
}  // namespace kstr

#endif
