#include "SSLContext.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::SSLContext>::operator()(kstr::Crypto::SSLContext* p) const {
  SSL_CTX_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

namespace {

typedef const SSL_METHOD* (*MethodFunction)();

// Indexed by SSLContext::Method::Type. SSL 2 and SSL 3 are gone from
// OpenSSL; the SSLv23 names are the version-negotiating TLS methods.
const MethodFunction s_Methods[] = {
    nullptr,           nullptr,           nullptr,                               // SSLV2*
    nullptr,           nullptr,           nullptr,                               // SSLV3*
    TLSv1_method,      TLSv1_server_method,   TLSv1_client_method,               // TLSV1*
    TLS_method,        TLS_server_method,     TLS_client_method,                 // SSLV23*
    TLSv1_2_method,    TLSv1_2_server_method, TLSv1_2_client_method,             // TLSV12*
};

}  // namespace

owning_ptr<SSLContext> SSLContext::Create(Method::Type type) {
  Init::Ensure();
  owning_ptr<SSLContext> ctx;
  {
    ErrorStackCleanup cleanup;
    const int index = static_cast<int>(type);
    const int count = static_cast<int>(sizeof s_Methods / sizeof s_Methods[0]);
    if (index < 0 || index >= count || s_Methods[index] == nullptr) {
      ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_SSL_VERSION);
      Exception::ThrowFromLastError();
    }
    ctx = Own<SSLContext>(Test(SSL_CTX_new(s_Methods[index]())));
  }
  SSL_CTX* p = ctx->Ptr();
  // No auto-retry: a blocking read may report WantRead during renegotiation.
  SSL_CTX_set_mode(p, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_clear_mode(p, SSL_MODE_AUTO_RETRY);  // on by default since OpenSSL 1.1.1
  // Same effect as a temporary ECDH key on P-384: the only key-exchange group.
  const int groups[] = {NID_secp384r1};
  SSL_CTX_set1_groups(p, groups, 1);
  // SSL_OP_NO_SSLv2 is 0 since 1.1; SSL 3 is refused by name.
  SSL_CTX_set_options(p, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
  ERR_clear_error();
  return ctx;
}

owning_ptr<SSLConnection> SSLContext::CreateConnection() const {
  ErrorStackCleanup cleanup;
  return Own<SSLConnection>(Test(SSL_new(Ptr())));
}

void SSLContext::UseCert(const std::string& certfile) {
  ErrorStackCleanup cleanup;
  Test(SSL_CTX_use_certificate_chain_file(Ptr(), certfile.c_str()));
}

void SSLContext::UseCert(const X509Cert& cert) {
  ErrorStackCleanup cleanup;
  owning_ptr<X509Cert> copy = Own<X509Cert>(Test(X509_dup(cert.Ptr())));
  Test(SSL_CTX_use_certificate(Ptr(), copy->Ptr()));
}

void SSLContext::UsePrivateKey(const std::string& keyfile, int type) {
  ErrorStackCleanup cleanup;
  Test(SSL_CTX_use_PrivateKey_file(Ptr(), keyfile.c_str(), type));
}

void SSLContext::UsePrivateKey(const EVPKey& key) {
  owning_ptr<EVPKey> copy = EVPKey::Duplicate(const_cast<EVPKey*>(&key));
  ErrorStackCleanup cleanup;
  Test(SSL_CTX_use_PrivateKey(Ptr(), copy->Ptr()));
}

bool SSLContext::CheckPrivateKey() const { return SSL_CTX_check_private_key(Ptr()) == 1; }

X509Store* SSLContext::GetCertStore() { return WrapPtr<X509Store>(SSL_CTX_get_cert_store(Ptr())); }

const X509Store* SSLContext::GetCertStore() const {
  return WrapPtr<X509Store>(SSL_CTX_get_cert_store(Ptr()));
}

void SSLContext::SetCipherString(const char* cipherString) {
  // OpenSSL 3 installs an empty list before it reports an unusable string;
  // try the string on a scratch context so the previous list stays in force.
  SSL_CTX* scratch = SSL_CTX_new(SSL_CTX_get_ssl_method(Ptr()));
  const bool usable = scratch != nullptr && SSL_CTX_set_cipher_list(scratch, cipherString) == 1;
  SSL_CTX_free(scratch);
  if (usable) SSL_CTX_set_cipher_list(Ptr(), cipherString);
  ERR_clear_error();  // nothing is reported; leave no stale codes behind
}

void SSLContext::SetVerify(int mode, VerifyCallback_t* pf) {
  // X509StoreContext* is the X509_STORE_CTX*, so the signatures agree.
  SSL_CTX_set_verify(Ptr(), mode, reinterpret_cast<SSL_verify_cb>(pf));
}

void SSLContext::SetCertVerifyCallback(CertVerifyCallback_t* pf, void* arg) {
  SSL_CTX_set_cert_verify_callback(Ptr(), reinterpret_cast<int (*)(X509_STORE_CTX*, void*)>(pf), arg);
}

void SSLContext::SetServernameCallback(ServernameCallback_t* pf, int* /*ad*/, void* /*arg*/) {
  SSL_CTX_set_tlsext_servername_callback(Ptr(), pf);
}

}  // namespace Crypto
}  // namespace kstr
