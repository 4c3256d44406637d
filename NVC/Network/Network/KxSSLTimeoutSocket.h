#ifndef KXSSLTIMEOUTSOCKET_H
#define KXSSLTIMEOUTSOCKET_H

#include "KxSSLSocket.h"

// A TLS socket whose plain reads, writes and connects wait with stored
// time-outs (zero: without limit). Close closes the descriptor without a TLS
// shutdown; the TLS objects stay until CloseForce or destruction.
class KxSSLTimeoutSocket : public KxSSLSocket {
 public:
  KxSSLTimeoutSocket(const std::string& key, const std::string& cert, const KxTimePeriod& connectTimeout,
                     const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout);
  KxSSLTimeoutSocket(const KxInetAddress& inetAddr, const KxTimePeriod& connectTimeout,
                     const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout, bool reuseAddr);
  KxSSLTimeoutSocket(const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                     const KxTimePeriod& writeTimeout);
  ~KxSSLTimeoutSocket() override;

  using KxSSLSocket::Read;
  using KxSSLSocket::Write;
  ssize_t Read(char* buff, size_t bytes) override;
  ssize_t Write(const char* buff, size_t bytes) override;
  void Close() override;
  using KxSSLSocket::Connect;
  void Connect(const KxInetAddress& remoteAddr) override;

  void SetConnectTimeout(const KxTimePeriod& timeout) { m_connectTimeout = timeout; }

 private:
  KxTimePeriod m_connectTimeout;
  KxTimePeriod m_readTimeout;
  KxTimePeriod m_writeTimeout;
};

#endif
