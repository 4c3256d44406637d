/*
 * Gives a TLS socket fixed time limits by routing the plain Connect, Read and Write calls to the
 * timed versions in KxSSLSocket, with periods stored at construction.
 */
#include "KxSSLTimeoutSocket.h"

// Passing true makes a real socket, so an unusable key or certificate throws here.
KxSSLTimeoutSocket::KxSSLTimeoutSocket(const std::string& key, const std::string& cert,
                                       const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                                       const KxTimePeriod& writeTimeout)
    : KxSSLSocket(key, cert, true),
      m_connectTimeout(connectTimeout),
      m_readTimeout(readTimeout),
      m_writeTimeout(writeTimeout) {}

KxSSLTimeoutSocket::KxSSLTimeoutSocket(const KxInetAddress& inetAddr, const KxTimePeriod& connectTimeout,
                                       const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout,
                                       bool reuseAddr)
    : KxSSLSocket(inetAddr, reuseAddr),
      m_connectTimeout(connectTimeout),
      m_readTimeout(readTimeout),
      m_writeTimeout(writeTimeout) {}

KxSSLTimeoutSocket::KxSSLTimeoutSocket(const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                                       const KxTimePeriod& writeTimeout)
    : KxSSLSocket(), m_connectTimeout(connectTimeout), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout) {}

KxSSLTimeoutSocket::~KxSSLTimeoutSocket() = default;

// The limit applies to each wait, not to the whole call, and a zero period waits without limit. A
// time-out returns -1, as other failures do.
ssize_t KxSSLTimeoutSocket::Read(char* buff, size_t bytes) { return KxSSLSocket::Read(buff, bytes, m_readTimeout); }

ssize_t KxSSLTimeoutSocket::Write(const char* buff, size_t bytes) {
  return KxSSLSocket::Write(buff, bytes, m_writeTimeout);
}

// The qualified name calls KxSocket's version directly, without virtual dispatch.
void KxSSLTimeoutSocket::Close() { KxSocket::Close(); }

// The period bounds only the TCP connect; the handshake after it is not covered.
void KxSSLTimeoutSocket::Connect(const KxInetAddress& remoteAddr) {
  KxSSLSocket::Connect(remoteAddr, m_connectTimeout);
}
