#ifndef KSTR_CRYPTO_X509NAMEENTRY_H
#define KSTR_CRYPTO_X509NAMEENTRY_H

#include <openssl/x509.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {
class X509NameEntry;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509NameEntry)

namespace kstr {
namespace Crypto {

// Handle over one entry of an X.509 name; freed with X509_NAME_ENTRY_free.
class X509NameEntry : public PtrWrapper<X509_NAME_ENTRY> {
 public:
  // A new entry of field `nid` from `bytes` of string type `type` (`len`
  // -1 for a NUL-terminated text). Throws Exception on failure.
  static owning_ptr<X509NameEntry> CreateByNID(int nid, int type, const void* bytes, int len);
};

}  // namespace Crypto
}  // namespace kstr

#endif
