/*
 * Reads, builds and writes PKCS#12 key stores through OpenSSL. Both ways of creating a store run
 * Init::Ensure first and put the new object straight into an owning_ptr, whose deleter at the top
 * frees it. The two save operations only encode an existing store, one to a file and one to a byte
 * string.
 */
#include "PKCS12Store.h"

#include <openssl/obj_mac.h>
#include <openssl/pkcs12.h>

#include "ErrorStackCleanup.h"
#include "Init.h"
#include "PlainPassword.h"

void kstr::Delete<kstr::Crypto::PKCS12Store>::operator()(kstr::Crypto::PKCS12Store* p) const {
  PKCS12_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<PKCS12Store> PKCS12Store::Create(kstr::StdIOFile& file) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<PKCS12Store>(Test(d2i_PKCS12_fp(file.Get(), nullptr)));
}

owning_ptr<PKCS12Store> PKCS12Store::Create(const kstr::Password& pwd, const char* name,
                                            const EVPKey& key, const X509Cert& cert,
                                            const StackOf_X509Cert* pCACerts) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  PlainPassword plain(pwd);
  // The handle wraps OpenSSL's untyped stack, hence the cast; null stays null and adds no CA
  // certificates.
  STACK_OF(X509)* ca = pCACerts ? reinterpret_cast<STACK_OF(X509)*>(pCACerts->Ptr()) : nullptr;
  return Own<PKCS12Store>(Test(PKCS12_create(plain.c_str(), name, key.Ptr(), cert.Ptr(), ca,
                                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0)));
}

void PKCS12Store::Save(kstr::StdIOFile& file) const {
  ErrorStackCleanup cleanup;
  Test(i2d_PKCS12_fp(file.Get(), Ptr()));
}

std::string PKCS12Store::SaveToString() const {
  ErrorStackCleanup cleanup;
  // A null der makes i2d_PKCS12 allocate the buffer, so the bytes are copied before OPENSSL_free
  // releases it.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(Ptr(), &der);
  if (length <= 0) Exception::ThrowFromLastError();
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace Crypto
}  // namespace kstr
