#ifndef KSTR_CRYPTO_PARSEDPKCS12STORE_H
#define KSTR_CRYPTO_PARSEDPKCS12STORE_H

#include "EVPKey.h"
#include "PKCS12Store.h"
#include "Password.h"
#include "StackOf.h"
#include "X509Cert.h"

namespace kstr {
namespace Crypto {

// The content of a PKCS#12 store opened with its password: the certificate,
// the private key and the further (CA) certificates, each possibly empty.
class ParsedPKCS12Store {
 public:
  // Opens the store; a wrong password or a broken store throws Exception.
  // The plain password lives only in a buffer erased after use.
  ParsedPKCS12Store(const PKCS12Store& store, const kstr::Password& pwd);

  X509Cert* GetCert() { return m_pCert.get(); }
  const X509Cert* GetCert() const { return m_pCert.get(); }
  EVPKey* GetPrivateKey() { return m_pKey.get(); }
  const EVPKey* GetPrivateKey() const { return m_pKey.get(); }
  // Null when the store holds no further certificates.
  StackOf_X509Cert* GetCACerts() { return m_pCACerts.get(); }
  const StackOf_X509Cert* GetCACerts() const { return m_pCACerts.get(); }

 private:
  owning_ptr<X509Cert> m_pCert;
  owning_ptr<EVPKey> m_pKey;
  owning_ptr<StackOf_X509Cert> m_pCACerts;
};

}  // namespace Crypto
}  // namespace kstr

#endif
