#ifndef KSTR_CRYPTO_EVPKEY_H
#define KSTR_CRYPTO_EVPKEY_H

#include <openssl/types.h>

#include "ECKey.h"
#include "PtrWrapper.h"
#include "RSAKey.h"

namespace kstr {
namespace Crypto {
class EVPKey;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(EVPKey)

namespace kstr {
namespace Crypto {

// Handle over a generic OpenSSL key (EVP_PKEY); freed with EVP_PKEY_free.
class EVPKey : public PtrWrapper<EVP_PKEY> {
 public:
  // A generic key taking over the RSA (or EC) key. On success pRSA (pEC) is
  // empty and the key is freed with the new object; on failure it keeps its
  // key and Exception is thrown.
  static owning_ptr<EVPKey> CreateFrom(owning_ptr<RSAKey> pRSA);
  static owning_ptr<EVPKey> CreateFrom(owning_ptr<ECKey> pEC);
  // A new generic key holding an independent copy of origKey's RSA or EC
  // key; for any other key type the new object holds no key. Steps are not
  // checked; origKey's reference count is unchanged.
  static owning_ptr<EVPKey> Duplicate(EVPKey* origKey);
};

}  // namespace Crypto
}  // namespace kstr

#endif
