/*
 * Opens a PKCS#12 store once, in the constructor, and keeps its parts in owning handles that the
 * accessors lend out.
 */
#include "ParsedPKCS12Store.h"

#include <openssl/pkcs12.h>

#include "ErrorStackCleanup.h"
#include "PlainPassword.h"

namespace kstr {
namespace Crypto {

ParsedPKCS12Store::ParsedPKCS12Store(const PKCS12Store& store, const kstr::Password& pwd) {
  ErrorStackCleanup cleanup;
  PlainPassword plain(pwd);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  Test(PKCS12_parse(store.Ptr(), plain.c_str(), &key, &cert, &chain));
  m_pCert = Own<X509Cert>(cert);
  m_pKey = Own<EVPKey>(key);
  if (chain != nullptr && sk_X509_num(chain) > 0) {
    m_pCACerts = Own<StackOf_X509Cert>(reinterpret_cast<OPENSSL_STACK*>(chain));
  } else {
    // An empty stack is freed here so that m_pCACerts stays null; sk_X509_free accepts null.
    sk_X509_free(chain);
  }
}

}  // namespace Crypto
}  // namespace kstr
