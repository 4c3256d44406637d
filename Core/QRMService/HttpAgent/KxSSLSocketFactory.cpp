#include "KxSSLSocketFactory.h"

#include <memory>

#include "KxException.h"

KxSSLSocketFactory::KxSSLSocketFactory(SSLFACTORYCALLBACK* callback, void* context)
    : m_pCallback(callback), m_pContext(context), m_sslCertKeyValid(callback != nullptr) {}

KxSSLSocketFactory::KxSSLSocketFactory(const std::string& keyPath, const std::string& certPath)
    : m_keyLoc(keyPath), m_certLoc(certPath) {
  try {
    KxSSLSocket probe(m_keyLoc, m_certLoc, false);
    m_sslErrMsg = probe.ErrMsg();
  } catch (const KxException& e) {
    m_sslErrMsg = e.what();
    if (m_sslErrMsg.empty()) m_sslErrMsg = "TLS set-up failed";
  }
  m_sslCertKeyValid = m_sslErrMsg.empty();
}

KxTcpSocket* KxSSLSocketFactory::CreateSocket() {
  if (m_pCallback == nullptr) return std::make_unique<KxSSLSocket>(m_keyLoc, m_certLoc, true).release();
  KxSSLSocket::X509Cert* cert = nullptr;
  KxSSLSocket::StackOf_X509Cert* caCerts = nullptr;
  KxSSLSocket::EVPKey* key = nullptr;
  if (m_pCallback(m_pContext, &cert, &caCerts, &key)) {
    return std::make_unique<KxSSLSocket>(cert, caCerts, key).release();
  }
  return std::make_unique<KxTcpSocket>().release();
}
