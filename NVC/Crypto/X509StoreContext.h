#ifndef KSTR_CRYPTO_X509STORECONTEXT_H
#define KSTR_CRYPTO_X509STORECONTEXT_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class X509StoreContext;
class X509Cert;
}  // namespace Crypto
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509StoreContext)

namespace kstr {
namespace Crypto {

// Handle over a verification context, lent by OpenSSL to verification
// callbacks and valid only during the callback.
class X509StoreContext : public PtrWrapper<X509_STORE_CTX> {
 public:
  // The certificate whose verification was asked for (lent).
  X509Cert& GetCertificate() const;
  // The certificate being examined now (lent), null when none.
  X509Cert* GetCurrentCert() const;
  // 0 or an X.509 verification error number.
  int GetError() const;
  // The chain position of the error, 0 for the peer's own certificate.
  int GetErrorDepth() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
