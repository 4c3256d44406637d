/*
 * Creates the sockets for accepted connections, choosing between key and certificate files,
 * material from a callback, and plain TCP; the caller owns the returned raw pointer.
 */
#include "KxSSLSocketFactory.h"

#include <memory>

#include "KxException.h"

KxSSLSocketFactory::KxSSLSocketFactory(SSLFACTORYCALLBACK* callback, void* context)
    : m_pCallback(callback), m_pContext(context), m_sslCertKeyValid(callback != nullptr) {}

KxSSLSocketFactory::KxSSLSocketFactory(const std::string& keyPath, const std::string& certPath)
    : m_keyLoc(keyPath), m_certLoc(certPath), m_sslErrMsg(CheckKeyAndCert(keyPath, certPath)) {
  // Set in the body because m_sslCertKeyValid is declared before m_sslErrMsg; an initializer would
  // read the string before it is constructed.
  m_sslCertKeyValid = m_sslErrMsg.empty();
}

std::string KxSSLSocketFactory::CheckKeyAndCert(const std::string& keyPath, const std::string& certPath) {
  try {
    KxSSLSocket probe(keyPath, certPath, false);
    return probe.ErrMsg();
  } catch (const KxException& e) {
    const std::string text = e.what();
    // An empty text means success to the constructor, so a failure without a message gets one
    // here.
    return text.empty() ? "TLS set-up failed" : text;
  }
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
