/*
 * Creates BIOs and wraps them in handles, setting OpenSSL up first; the deleter frees the BIO
 * behind the handle.
 */
#include "BIOStream.h"

#include <openssl/bio.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::BIOStream>::operator()(kstr::Crypto::BIOStream* p) const {
  BIO_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

BIOStream* BIOStream::Create(const BIO_METHOD* method) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return WrapPtr<BIOStream>(Test(BIO_new(method)));
}

}  // namespace Crypto
}  // namespace kstr
