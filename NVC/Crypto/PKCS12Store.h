#ifndef KSTR_CRYPTO_PKCS12STORE_H
#define KSTR_CRYPTO_PKCS12STORE_H

#include <openssl/pkcs12.h>

#include "EVPKey.h"
#include "Password.h"
#include "PtrWrapper.h"
#include "StackOf.h"
#include <string>

#include "StdIOFile.h"
#include "X509Cert.h"

namespace kstr {
namespace Crypto {
class PKCS12Store;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(PKCS12Store)

namespace kstr {
namespace Crypto {

// Handle over a PKCS#12 key store; freed with PKCS12_free. Failures throw
// Exception.
class PKCS12Store : public PtrWrapper<PKCS12> {
 public:
  // A store read in DER form from the open file.
  static owning_ptr<PKCS12Store> Create(kstr::StdIOFile& file);
  // A store of the key, the certificate and the optional CA certificates
  // under the password: key and certificates encrypted with PBE SHA-1 and
  // three-key triple DES, OpenSSL's default iteration counts, `name` as
  // friendly name. The plain password lives only in a buffer erased after use.
  static owning_ptr<PKCS12Store> Create(const kstr::Password& pwd, const char* name, const EVPKey& key,
                                        const X509Cert& cert, const StackOf_X509Cert* pCACerts);
  // Writes the store in DER form to the open file.
  void Save(kstr::StdIOFile& file) const;
  // The store in DER form, for writers that place the bytes themselves.
  std::string SaveToString() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
