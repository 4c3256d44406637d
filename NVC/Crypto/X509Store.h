#ifndef KSTR_CRYPTO_X509STORE_H
#define KSTR_CRYPTO_X509STORE_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class X509Store;
class X509Cert;
}  // namespace Crypto
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509Store)

namespace kstr {
namespace Crypto {

// Handle over a certificate trust store; freed with X509_STORE_free. The
// store in use is lent by a TLS context (SSLContext::GetCertStore).
class X509Store : public PtrWrapper<X509_STORE> {
 public:
  // Adds the certificate (the store keeps its own reference). A certificate
  // already in the store is accepted quietly; other failures throw Exception.
  void AddCert(const X509Cert& cert);
};

}  // namespace Crypto
}  // namespace kstr

#endif
