#ifndef KSTR_CRYPTO_X509EXTENSION_H
#define KSTR_CRYPTO_X509EXTENSION_H

#include <openssl/x509.h>

#include "PtrWrapper.h"

struct lhash_st_CONF_VALUE;

namespace kstr {
namespace Crypto {
class X509Extension;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509Extension)

namespace kstr {
namespace Crypto {

// Handle over an X.509 v3 extension; freed with X509_EXTENSION_free.
class X509Extension : public PtrWrapper<X509_EXTENSION> {
 public:
  // An extension of kind `nid` from its configuration text (X509V3_EXT_conf_nid);
  // conf and ctx may be null where the kind needs neither. Throws Exception.
  static owning_ptr<X509Extension> CreateV3ConfNID(lhash_st_CONF_VALUE* conf, X509V3_CTX* ctx,
                                                   int nid, const char* value);
  // The decoded value (X509V3_EXT_d2i), to be cast to the structure of the
  // extension kind and owned by the caller (for a subject alternative name:
  // the stack StackOf_GeneralName wraps). Throws Exception when null.
  const void* Parse() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
