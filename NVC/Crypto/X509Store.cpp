#include "X509Store.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "Exception.h"
#include "X509Cert.h"

void kstr::Delete<kstr::Crypto::X509Store>::operator()(kstr::Crypto::X509Store* p) const {
  X509_STORE_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

void X509Store::AddCert(const X509Cert& cert) {
  if (X509_STORE_add_cert(Ptr(), cert.Ptr())) return;
  const unsigned long code = ERR_get_error();
  // OpenSSL 3 accepts duplicates; older versions refused them with this reason.
  if (code != 0 && ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) return;
  Exception::ThrowFromLastError(code);
}

}  // namespace Crypto
}  // namespace kstr
