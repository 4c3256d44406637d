#ifndef KSTR_CRYPTO_RAWBIGNUM_H
#define KSTR_CRYPTO_RAWBIGNUM_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class RawBigNum;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(RawBigNum)

namespace kstr {
namespace Crypto {

// Handle over an OpenSSL BIGNUM; freed with BN_clear_free (overwritten first).
class RawBigNum : public PtrWrapper<BIGNUM> {
 public:
  // A new number, zero. Throws Exception on failure.
  static owning_ptr<RawBigNum> Create();
  // An independent copy. Throws Exception on failure.
  owning_ptr<RawBigNum> Dup() const;
  // Sets the number to val; returns this object.
  RawBigNum& Set(unsigned long val);
};

// The owning holder of one big number: BigNum b(RawBigNum::Create()).
typedef owning_ptr<RawBigNum> BigNum;

}  // namespace Crypto
}  // namespace kstr

#endif
