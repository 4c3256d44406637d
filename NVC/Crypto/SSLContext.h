#ifndef KSTR_CRYPTO_SSLCONTEXT_H
#define KSTR_CRYPTO_SSLCONTEXT_H

#include <openssl/types.h>

#include <string>

#include "EVPKey.h"
#include "PtrWrapper.h"
#include "SSLConnection.h"
#include "X509Cert.h"
#include "X509Store.h"
#include "X509StoreContext.h"

namespace kstr {
namespace Crypto {
class SSLContext;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(SSLContext)

namespace kstr {
namespace Crypto {

// Handle over a TLS context (SSL_CTX); freed with SSL_CTX_free. Configure it
// (certificate, key, ciphers, verification, store) before sharing it; then
// any thread may make connections from it. Failures throw Exception.
class SSLContext : public PtrWrapper<SSL_CTX> {
 public:
  struct Method {
    enum Type {
      SSLV2 = 0,
      SSLV2Server = 1,
      SSLV2Client = 2,
      SSLV3 = 3,
      SSLV3Server = 4,
      SSLV3Client = 5,
      TLSV1 = 6,
      TLSV1Server = 7,
      TLSV1Client = 8,
      SSLV23 = 9,  // negotiates the best version both sides have
      SSLV23Server = 10,
      SSLV23Client = 11,
      TLSV12 = 12,
      TLSV12Server = 13,
      TLSV12Client = 14,
    };
  };

  typedef int VerifyCallback_t(int preverify_ok, X509StoreContext* ctx);
  typedef int CertVerifyCallback_t(X509StoreContext* ctx, void* arg);
  typedef int ServernameCallback_t(SSL* ssl, int* ad, void* arg);

  // A context for the method with the baseline settings: partial writes,
  // moving write buffers, released idle buffers, ECDHE on P-384 only, SSL 2
  // and SSL 3 off. SSL 2 and SSL 3 methods no longer exist and, like values
  // outside Method::Type, throw Exception.
  static owning_ptr<SSLContext> Create(Method::Type type);

  // A new connection (no descriptor, no role yet).
  owning_ptr<SSLConnection> CreateConnection() const;
  // PEM file: the certificate, then any chain certificates.
  void UseCert(const std::string& certfile);
  // Installs a copy of the certificate.
  void UseCert(const X509Cert& cert);
  // `type`: 1 PEM, 2 DER.
  void UsePrivateKey(const std::string& keyfile, int type);
  // Installs a copy of the key.
  void UsePrivateKey(const EVPKey& key);
  // True when the private key fits the certificate; never throws and leaves
  // the error queue as it is.
  bool CheckPrivateKey() const;
  // The context's trust store (lent).
  X509Store* GetCertStore();
  const X509Store* GetCertStore() const;
  // An unusable list leaves the previous one in force; nothing is reported
  // (and nothing is left in the error queue).
  void SetCipherString(const char* cipherString);
  // OpenSSL's verify bits (1 peer, 2 fail without peer certificate, 4 once).
  void SetVerify(int mode, VerifyCallback_t* pf);
  // Replaces OpenSSL's whole chain verification of the peer.
  void SetCertVerifyCallback(CertVerifyCallback_t* pf, void* arg);
  // The server-name (SNI) callback; ad and arg are not used.
  void SetServernameCallback(ServernameCallback_t* pf, int* ad, void* arg);
};

}  // namespace Crypto
}  // namespace kstr

#endif
