/*
 * Wraps OpenSSL's X509 functions, mostly passing each result through Test, which turns a failure
 * into an exception. Owned results (new certificates, public keys) come back as owning_ptr, while
 * names, extensions, serial number and times are references into the certificate and must not
 * outlive it. To build a certificate, set all fields first and call Sign last.
 */
#include "X509Cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "BIOMemStream.h"
#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::X509Cert>::operator()(kstr::Crypto::X509Cert* p) const {
  X509_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<X509Cert> X509Cert::Create() {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<X509Cert>(Test(X509_new()));
}

owning_ptr<X509Cert> X509Cert::Create(const unsigned char* rawData, int nLen) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  // Decoding advances the pointer it is given; that is the local parameter, so the caller's
  // pointer does not move.
  return Own<X509Cert>(Test(d2i_X509(nullptr, &rawData, nLen)));
}

owning_ptr<X509Cert> X509Cert::Create(kstr::StdIOFile& file) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<X509Cert>(Test(PEM_read_X509(file.Get(), nullptr, nullptr, nullptr)));
}

void X509Cert::GetDERCert(std::vector<unsigned char>& out) const {
  out.clear();
  // The first call has no buffer and only returns the length; the second one writes.
  const int len = i2d_X509(Ptr(), nullptr);
  if (len < 0) Exception::ThrowFromLastError();
  out.resize(static_cast<std::size_t>(len));
  if (len == 0) return;
  // Encoding moves this pointer past the written bytes, so a copy is passed instead of the
  // vector's own.
  unsigned char* p = out.data();
  if (i2d_X509(Ptr(), &p) < 0) Exception::ThrowFromLastError();
}

X509Name& X509Cert::GetIssuerName() const { return *WrapPtr<X509Name>(X509_get_issuer_name(Ptr())); }

X509Name& X509Cert::GetSubjectName() const { return *WrapPtr<X509Name>(X509_get_subject_name(Ptr())); }

owning_ptr<EVPKey> X509Cert::GetPubKey() const {
  ErrorStackCleanup cleanup;
  // OpenSSL hands out a new reference here, so the result is owned, unlike the lent parts returned
  // by the other getters.
  return Own<EVPKey>(Test(X509_get_pubkey(Ptr())));
}

X509Extension& X509Cert::GetExtension(int loc) const {
  ErrorStackCleanup cleanup;
  return *WrapPtr<X509Extension>(Test(X509_get_ext(Ptr(), loc)));
}

X509Extension& X509Cert::GetExtByNID(int nid) const {
  // The search begins before the first extension. If none matches, the index is -1, for which
  // GetExtension finds nothing and throws.
  return GetExtension(X509_get_ext_by_NID(Ptr(), nid, -1));
}

ASN1Integer& X509Cert::GetSerialNumber() const {
  ErrorStackCleanup cleanup;
  return *WrapPtr<ASN1Integer>(Test(X509_get_serialNumber(Ptr())));
}

ASN1UtcTime& X509Cert::GetNotBefore() const {
  ErrorStackCleanup cleanup;
  return *WrapPtr<ASN1UtcTime>(Test(X509_getm_notBefore(Ptr())));
}

ASN1UtcTime& X509Cert::GetNotAfter() const {
  ErrorStackCleanup cleanup;
  return *WrapPtr<ASN1UtcTime>(Test(X509_getm_notAfter(Ptr())));
}

std::string X509Cert::GetCertDetails() const {
  owning_ptr<BIOMemStream> bio = BIOMemStream::Create();
  ErrorStackCleanup cleanup;
  Test(X509_print(bio->Ptr(), Ptr()));
  const BIOMemStream::Range range = bio->GetRange();
  // The range points into the stream's memory, so the text is copied before the stream is
  // destroyed.
  return std::string(range.first, range.second);
}

void X509Cert::SetVersion(long version) {
  ErrorStackCleanup cleanup;
  Test(X509_set_version(Ptr(), version));
}

void X509Cert::SetPubKey(const EVPKey& key) {
  ErrorStackCleanup cleanup;
  Test(X509_set_pubkey(Ptr(), key.Ptr()));
}

void X509Cert::SetIssuerName(const X509Name& name) {
  ErrorStackCleanup cleanup;
  Test(X509_set_issuer_name(Ptr(), name.Ptr()));
}

void X509Cert::SetSubjectName(const X509Name& name) {
  ErrorStackCleanup cleanup;
  Test(X509_set_subject_name(Ptr(), name.Ptr()));
}

void X509Cert::AddExtension(const X509Extension& ext, int loc) {
  ErrorStackCleanup cleanup;
  // OpenSSL inserts a copy, so the caller keeps ext; a loc of -1 appends it at the end.
  Test(X509_add_ext(Ptr(), ext.Ptr(), loc));
}

void X509Cert::Sign(const EVPKey& key, const EVPMessageDigest& digest) {
  ErrorStackCleanup cleanup;
  // The signature covers the fields as they are now, so a later change to them makes it invalid.
  Test(X509_sign(Ptr(), key.Ptr(), digest.Ptr()));
}

void X509Cert::Verify(const X509Cert& cert) const {
  ErrorStackCleanup cleanup;
  owning_ptr<EVPKey> key = Own<EVPKey>(Test(X509_get_pubkey(Ptr())));
  // This object is the issuer: its public key checks the signature on cert. OpenSSL returns 0 for
  // a wrong signature and a negative value for other errors, so anything but 1 throws. Dates and
  // names are not compared.
  if (X509_verify(cert.Ptr(), key->Ptr()) != 1) Exception::ThrowFromLastError();
}

}  // namespace Crypto
}  // namespace kstr
