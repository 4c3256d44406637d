#ifndef KSTR_CRYPTO_X509CERTREQUEST_H
#define KSTR_CRYPTO_X509CERTREQUEST_H

#include <openssl/types.h>

#include <vector>

#include "EVPKey.h"
#include "EVPMessageDigest.h"
#include "PtrWrapper.h"
#include "StackOf.h"
#include "X509Name.h"

namespace kstr {
namespace Crypto {
class X509CertRequest;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509CertRequest)

namespace kstr {
namespace Crypto {

// Handle over a certificate request; freed with X509_REQ_free. Failures
// throw Exception.
class X509CertRequest : public PtrWrapper<X509_REQ> {
 public:
  static owning_ptr<X509CertRequest> Create();
  // A request decoded from DER bytes.
  static owning_ptr<X509CertRequest> Create(const unsigned char* rawData, int nLen);

  owning_ptr<EVPKey> GetPubKey() const;
  // The requested extensions (owned); a request without any throws.
  owning_ptr<StackOf_X509Extension> GetExtensions() const;
  void SetVersion(long version);
  X509Name& GetSubjectName() const;
  void AddExtensions(const StackOf_X509Extension& exts);
  void SetPubKey(const EVPKey& key);
  void Sign(const EVPKey& key, const EVPMessageDigest& digest);
  // Passes only when the request's signature verifies with key.
  void Verify(const EVPKey& key) const;
  // Appends the DER encoding to out (what out held stays in front).
  void GetDERRequest(std::vector<unsigned char>& out) const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
