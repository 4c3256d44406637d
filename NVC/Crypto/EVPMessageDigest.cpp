/*
 * Wraps OpenSSL's built-in SHA-256 and SHA-1 descriptions as handles, after making sure the
 * library set-up has run.
 */
#include "EVPMessageDigest.h"

#include <openssl/evp.h>

#include "Init.h"

namespace kstr {
namespace Crypto {

const EVPMessageDigest* EVPMessageDigest::CreateSHA256() {
  Init::Ensure();
  return WrapPtr<EVPMessageDigest>(EVP_sha256());
}

const EVPMessageDigest* EVPMessageDigest::CreateSHA1() {
  Init::Ensure();
  return WrapPtr<EVPMessageDigest>(EVP_sha1());
}

}  // namespace Crypto
}  // namespace kstr
