#ifndef TLSTESTSUPPORT_H
#define TLSTESTSUPPORT_H

// Certificates and socket factories for the TLS tests and benchmarks.
// Header-only: nothing here belongs in the library.

#include <cstdlib>
#include <memory>
#include <string>

#include "KxSSLTimeoutSocket.h"
#include "KxTcpSocketFactory.h"

namespace kxtlstest {

// Writes an EC P-384 key and a self-signed certificate for 127.0.0.1 (CN
// "localhost", SAN IP:127.0.0.1) into `dir` with the openssl tool; true on
// success.
inline bool MakeKeyAndCert(const std::string& dir, const std::string& key = "key.pem",
                           const std::string& cert = "cert.pem") {
  std::string cmd = "cd '" + dir +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 2 -subj "
                    "/CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Accepts into file-mode TLS time-out sockets.
class FileTlsFactory : public KxTcpSocketFactory {
 public:
  FileTlsFactory(std::string key, std::string cert, const KxTimePeriod& timeout)
      : m_key(std::move(key)), m_cert(std::move(cert)), m_timeout(timeout) {}
  KxTcpSocket* CreateSocket() override {
    return std::make_unique<KxSSLTimeoutSocket>(m_key, m_cert, m_timeout, m_timeout, m_timeout).release();
  }

 private:
  std::string m_key;
  std::string m_cert;
  KxTimePeriod m_timeout;
};

}  // namespace kxtlstest

#endif
