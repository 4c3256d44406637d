/*
 * Moves RSA and EC keys into generic EVP_PKEY objects, or copies the key out of one into a new
 * one. Both CreateFrom overloads go through Assign, which throws on failure, while Duplicate
 * reports nothing and may hand back a key object that is empty.
 */
#include "EVPKey.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::EVPKey>::operator()(kstr::Crypto::EVPKey* p) const {
  EVP_PKEY_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

namespace {

template <class K>
owning_ptr<EVPKey> Assign(owning_ptr<K>& source, int type) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  owning_ptr<EVPKey> key = Own<EVPKey>(Test(EVP_PKEY_new()));
  // Ownership passes only when the assign succeeds, so the release must come after Test: a throw
  // here leaves source still owning the key.
  Test(EVP_PKEY_assign(key->Ptr(), type, source ? source->Ptr() : nullptr));
  source.release();  // now owned by key
  return key;
}

}  // namespace

owning_ptr<EVPKey> EVPKey::CreateFrom(owning_ptr<RSAKey> pRSA) { return Assign(pRSA, EVP_PKEY_RSA); }

owning_ptr<EVPKey> EVPKey::CreateFrom(owning_ptr<ECKey> pEC) { return Assign(pEC, EVP_PKEY_EC); }

owning_ptr<EVPKey> EVPKey::Duplicate(EVPKey* origKey) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  owning_ptr<EVPKey> key = Own<EVPKey>(EVP_PKEY_new());
  if (!key || !origKey) return key;
  switch (EVP_PKEY_get_base_id(origKey->Ptr())) {
    case EVP_PKEY_RSA: {
      // get1 takes a reference of its own, which RSA_free drops once the copy is made.
      RSA* rsa = EVP_PKEY_get1_RSA(origKey->Ptr());
      RSA* copy = rsa ? RSAPrivateKey_dup(rsa) : nullptr;
      RSA_free(rsa);
      // The assign takes over copy only on success; otherwise it is freed here.
      if (copy && !EVP_PKEY_assign_RSA(key->Ptr(), copy)) RSA_free(copy);
      break;
    }
    case EVP_PKEY_EC: {
      EC_KEY* ec = EVP_PKEY_get1_EC_KEY(origKey->Ptr());
      EC_KEY* copy = ec ? EC_KEY_dup(ec) : nullptr;
      EC_KEY_free(ec);
      if (copy && !EVP_PKEY_assign_EC_KEY(key->Ptr(), copy)) EC_KEY_free(copy);
      break;
    }
    default:
      break;
  }
  return key;
}

}  // namespace Crypto
}  // namespace kstr
