#ifndef KXSSLSOCKETFACTORY_H
#define KXSSLSOCKETFACTORY_H

#include <string>

#include "KxSSLSocket.h"
#include "KxTcpSocketFactory.h"

// Supplies the certificate, CA chain and key of a TLS socket; true when it
// filled them.
typedef bool SSLFACTORYCALLBACK(void* context, KxSSLSocket::X509Cert** cert,
                                KxSSLSocket::StackOf_X509Cert** caCerts, KxSSLSocket::EVPKey** key);

// The accepted sockets of the secure manual-authentication server: TLS from
// a PEM key and certificate (checked once at construction: IsValid,
// GetErrMsg), or from what a callback supplies (plain TCP when it supplies
// nothing).
class KxSSLSocketFactory : public KxTcpSocketFactory {
 public:
  KxSSLSocketFactory() = default;
  KxSSLSocketFactory(SSLFACTORYCALLBACK* callback, void* context);
  KxSSLSocketFactory(const std::string& keyPath, const std::string& certPath);

  KxTcpSocket* CreateSocket() override;
  // "" when the PEM key and certificate load and match, else the error text.
  static std::string CheckKeyAndCert(const std::string& keyPath, const std::string& certPath);
  bool IsValid() const { return m_sslCertKeyValid; }
  const std::string& GetErrMsg() const { return m_sslErrMsg; }

 private:
  SSLFACTORYCALLBACK* m_pCallback = nullptr;
  void* m_pContext = nullptr;
  bool m_sslCertKeyValid = false;
  const std::string m_keyLoc;
  const std::string m_certLoc;
  std::string m_sslErrMsg;
};

#endif
