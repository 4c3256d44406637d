#ifndef KSTR_CRYPTO_ECKEY_H
#define KSTR_CRYPTO_ECKEY_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class ECKey;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(ECKey)

namespace kstr {
namespace Crypto {

// Handle over an OpenSSL EC key; freed with EC_KEY_free.
class ECKey : public PtrWrapper<EC_KEY> {
 public:
  // A new key pair on secp384r1 (NIST P-384) in named-curve form, whatever
  // `curve` says. Its steps are not checked: a failed step leaves a key
  // without key material. Never throws for OpenSSL failures.
  static owning_ptr<ECKey> Generate(int curve);
};

}  // namespace Crypto
}  // namespace kstr

#endif
