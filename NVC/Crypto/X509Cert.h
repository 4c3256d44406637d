#ifndef KSTR_CRYPTO_X509CERT_H
#define KSTR_CRYPTO_X509CERT_H

#include <openssl/types.h>

#include <string>
#include <vector>

#include "ASN1Integer.h"
#include "ASN1UtcTime.h"
#include "EVPKey.h"
#include "EVPMessageDigest.h"
#include "PtrWrapper.h"
#include "StdIOFile.h"
#include "X509Extension.h"
#include "X509Name.h"

namespace kstr {
namespace Crypto {
class X509Cert;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509Cert)

namespace kstr {
namespace Crypto {

// Handle over an X.509 certificate; freed with X509_free. Failures throw
// Exception (CryptoException of type ZeroErrcode where OpenSSL queued
// nothing) and leave the certificate unchanged. Lent results live as long
// as the certificate.
class X509Cert : public PtrWrapper<X509> {
 public:
  // A new empty certificate.
  static owning_ptr<X509Cert> Create();
  // A certificate decoded from DER bytes.
  static owning_ptr<X509Cert> Create(const unsigned char* rawData, int nLen);
  // A certificate read as PEM from the open file.
  static owning_ptr<X509Cert> Create(kstr::StdIOFile& file);

  // Replaces the content of out with the DER encoding (out is already empty
  // when the encoding fails).
  void GetDERCert(std::vector<unsigned char>& out) const;
  X509Name& GetIssuerName() const;
  X509Name& GetSubjectName() const;
  // The public key (owned).
  owning_ptr<EVPKey> GetPubKey() const;
  // The extension at position loc (lent).
  X509Extension& GetExtension(int loc) const;
  // The first extension of kind nid (lent); none throws.
  X509Extension& GetExtByNID(int nid) const;
  ASN1Integer& GetSerialNumber() const;
  ASN1UtcTime& GetNotBefore() const;
  ASN1UtcTime& GetNotAfter() const;
  // The certificate printed as text.
  std::string GetCertDetails() const;

  // 0 is version 1, 2 is version 3.
  void SetVersion(long version);
  void SetPubKey(const EVPKey& key);
  void SetIssuerName(const X509Name& name);
  void SetSubjectName(const X509Name& name);
  // Adds a copy of ext at loc (-1 appends).
  void AddExtension(const X509Extension& ext, int loc);
  void Sign(const EVPKey& key, const EVPMessageDigest& digest);
  // Checks cert's signature with this certificate's public key; passes only
  // when it verifies, otherwise throws.
  void Verify(const X509Cert& cert) const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
