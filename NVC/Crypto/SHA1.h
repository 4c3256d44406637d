#ifndef KSTR_CRYPTO_SHA1_H
#define KSTR_CRYPTO_SHA1_H

#include <openssl/types.h>

#include "owning_ptr.h"

namespace kstr {
// A digest context held by owning_ptr is freed with EVP_MD_CTX_free.
template <>
struct Delete<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX* p) const;
};
}  // namespace kstr

namespace kstr {
namespace Crypto {

// SHA-1 digests over a digest context owned by the caller. OpenSSL 3's
// contexts are opaque, so they are passed by pointer; CreateContext makes one.
// Failures throw Exception.
class SHA1 {
 public:
  static owning_ptr<EVP_MD_CTX> CreateContext();
  // Starts a digest of the algorithm OpenSSL knows as "SHA1".
  static void Init(EVP_MD_CTX* ctxt);
  // Adds the bytes [first, last).
  static void Update(EVP_MD_CTX* ctxt, const unsigned char* first, const unsigned char* last);
  // Writes the 20-byte digest to res.
  static void Final(EVP_MD_CTX* ctxt, unsigned char* res);
};

}  // namespace Crypto
}  // namespace kstr

#endif
