#ifndef KSTR_CRYPTO_EVPMESSAGEDIGEST_H
#define KSTR_CRYPTO_EVPMESSAGEDIGEST_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {

// Handle over an OpenSSL digest description (EVP_MD). The objects are
// OpenSSL's static ones: lent, never freed.
class EVPMessageDigest : public PtrWrapper<EVP_MD> {
 public:
  static const EVPMessageDigest* CreateSHA256();
  static const EVPMessageDigest* CreateSHA1();
};

}  // namespace Crypto
}  // namespace kstr

#endif
