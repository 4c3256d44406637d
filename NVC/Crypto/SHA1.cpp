/*
 * Computes SHA-1 in steps over a caller's context: CreateContext, Init, Update for each piece of
 * data, then Final. Init may start a new digest on the same context afterwards.
 */
#include "SHA1.h"

#include <openssl/evp.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<EVP_MD_CTX>::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

namespace kstr {
namespace Crypto {

owning_ptr<EVP_MD_CTX> SHA1::CreateContext() {
  Crypto::Init::Ensure();
  ErrorStackCleanup cleanup;
  return owning_ptr<EVP_MD_CTX>(Test(EVP_MD_CTX_new()));
}

void SHA1::Init(EVP_MD_CTX* ctxt) {
  // Qualified because plain Init would name this class's own member here.
  Crypto::Init::Ensure();
  ErrorStackCleanup cleanup;
  // An unknown name gives null, which Test stops before the digest is started.
  const EVP_MD* md = Test(EVP_get_digestbyname("SHA1"));
  Test(EVP_DigestInit_ex(ctxt, md, nullptr));
}

void SHA1::Update(EVP_MD_CTX* ctxt, const unsigned char* first, const unsigned char* last) {
  ErrorStackCleanup cleanup;
  Test(EVP_DigestUpdate(ctxt, first, static_cast<size_t>(last - first)));
}

void SHA1::Final(EVP_MD_CTX* ctxt, unsigned char* res) {
  ErrorStackCleanup cleanup;
  Test(EVP_DigestFinal_ex(ctxt, res, nullptr));
}

}  // namespace Crypto
}  // namespace kstr
