/*
 * Reads the state of a running verification; the certificates it returns stay owned by the
 * context.
 */
#include "X509StoreContext.h"

#include <openssl/x509.h>

#include "X509Cert.h"

void kstr::Delete<kstr::Crypto::X509StoreContext>::operator()(kstr::Crypto::X509StoreContext* p) const {
  X509_STORE_CTX_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

X509Cert& X509StoreContext::GetCertificate() const {
  // The get0 call adds no reference, so the caller must not free the result or keep it after the
  // context ends.
  return *WrapPtr<X509Cert>(X509_STORE_CTX_get0_cert(Ptr()));
}

X509Cert* X509StoreContext::GetCurrentCert() const {
  return WrapPtr<X509Cert>(X509_STORE_CTX_get_current_cert(Ptr()));
}

int X509StoreContext::GetError() const { return X509_STORE_CTX_get_error(Ptr()); }

int X509StoreContext::GetErrorDepth() const { return X509_STORE_CTX_get_error_depth(Ptr()); }

}  // namespace Crypto
}  // namespace kstr
