/*
 * Creates extensions from configuration text and decodes them into OpenSSL's structure for their
 * kind.
 */
#include "X509Extension.h"

#include <openssl/x509v3.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::X509Extension>::operator()(kstr::Crypto::X509Extension* p) const {
  X509_EXTENSION_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<X509Extension> X509Extension::CreateV3ConfNID(lhash_st_CONF_VALUE* conf, X509V3_CTX* ctx,
                                                         int nid, const char* value) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<X509Extension>(Test(X509V3_EXT_conf_nid(conf, ctx, nid, value)));
}

const void* X509Extension::Parse() const {
  ErrorStackCleanup cleanup;
  // X509V3_EXT_d2i allocates a new structure on each call, separate from the extension, so two
  // calls give two results to free.
  return Test(X509V3_EXT_d2i(Ptr()));
}

}  // namespace Crypto
}  // namespace kstr
