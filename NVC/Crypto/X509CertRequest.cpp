/*
 * Builds, decodes, signs and checks certificate requests through OpenSSL's X509_REQ. Create yields
 * an empty or decoded request, the setters fill it in, Sign seals the content, and GetDERRequest
 * exports it. Subject, key and extensions must be in place before Sign, because the signature
 * covers them.
 */
#include "X509CertRequest.h"

#include <openssl/x509.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::X509CertRequest>::operator()(kstr::Crypto::X509CertRequest* p) const {
  X509_REQ_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<X509CertRequest> X509CertRequest::Create() {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<X509CertRequest>(Test(X509_REQ_new()));
}

owning_ptr<X509CertRequest> X509CertRequest::Create(const unsigned char* rawData, int nLen) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  // d2i_X509_REQ advances the pointer it is given; that pointer is the by-value parameter, so the
  // caller's own stays at the start of the data.
  return Own<X509CertRequest>(Test(d2i_X509_REQ(nullptr, &rawData, nLen)));
}

owning_ptr<EVPKey> X509CertRequest::GetPubKey() const {
  ErrorStackCleanup cleanup;
  // OpenSSL hands out a new reference here, so the returned owner must release it.
  return Own<EVPKey>(Test(X509_REQ_get_pubkey(Ptr())));
}

owning_ptr<StackOf_X509Extension> X509CertRequest::GetExtensions() const {
  ErrorStackCleanup cleanup;
  owning_ptr<StackOf_X509Extension> exts = Own<StackOf_X509Extension>(
      reinterpret_cast<OPENSSL_STACK*>(Test(X509_REQ_get_extensions(Ptr()))));
  // OpenSSL 3 gives an empty stack where 1.0 failed; keep "none throws".
  if (exts->size() == 0) Exception::ThrowFromLastError();
  return exts;
}

void X509CertRequest::SetVersion(long version) {
  ErrorStackCleanup cleanup;
  Test(X509_REQ_set_version(Ptr(), version));
}

X509Name& X509CertRequest::GetSubjectName() const {
  // The name still belongs to the request: edits through the reference change the request, and the
  // reference must not outlive it.
  return *WrapPtr<X509Name>(X509_REQ_get_subject_name(Ptr()));
}

void X509CertRequest::AddExtensions(const StackOf_X509Extension& exts) {
  ErrorStackCleanup cleanup;
  Test(X509_REQ_add_extensions(Ptr(), reinterpret_cast<STACK_OF(X509_EXTENSION)*>(exts.Ptr())));
}

void X509CertRequest::SetPubKey(const EVPKey& key) {
  ErrorStackCleanup cleanup;
  Test(X509_REQ_set_pubkey(Ptr(), key.Ptr()));
}

void X509CertRequest::Sign(const EVPKey& key, const EVPMessageDigest& digest) {
  ErrorStackCleanup cleanup;
  // X509_REQ_sign returns the signature length on success and 0 on failure, so any nonzero result
  // passes.
  Test(X509_REQ_sign(Ptr(), key.Ptr(), digest.Ptr()));
}

void X509CertRequest::Verify(const EVPKey& key) const {
  ErrorStackCleanup cleanup;
  // The result is 1 for a match, 0 for a mismatch and negative for an error, so a plain nonzero
  // test would accept errors.
  if (X509_REQ_verify(Ptr(), key.Ptr()) != 1) Exception::ThrowFromLastError();
}

void X509CertRequest::GetDERRequest(std::vector<unsigned char>& out) const {
  const int len = i2d_X509_REQ(Ptr(), nullptr);
  if (len < 0) Exception::ThrowFromLastError();
  // Encoding goes into a local buffer first, so a failure leaves out untouched.
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  // i2d moves p past the bytes it writes, hence a separate pointer from der.data().
  unsigned char* p = der.data();
  if (len > 0 && i2d_X509_REQ(Ptr(), &p) < 0) Exception::ThrowFromLastError();
  out.insert(out.end(), der.begin(), der.end());
}

}  // namespace Crypto
}  // namespace kstr
