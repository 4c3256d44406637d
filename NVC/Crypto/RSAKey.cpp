/*
 * Generates RSA key pairs as owning handles.
 */
#include "RSAKey.h"

#include <openssl/rsa.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::RSAKey>::operator()(kstr::Crypto::RSAKey* p) const {
  RSA_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<RSAKey> RSAKey::Generate(int bits, const BigNum& ex) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  // Owned before generation starts, so a throw from the next step still frees the key. A null ex
  // is passed on as null.
  owning_ptr<RSAKey> key = Own<RSAKey>(Test(RSA_new()));
  Test(RSA_generate_key_ex(key->Ptr(), bits, ex ? ex->Ptr() : nullptr, nullptr));
  return key;
}

}  // namespace Crypto
}  // namespace kstr
