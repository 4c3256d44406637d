#ifndef KXSSHTTPCLIENT_H
#define KXSSHTTPCLIENT_H

#include <string>

#include "KxHttpClient.h"

class KxTimePeriod;
class KxUrl;

// An HTTP/1.1 upload client of the directory agent library's exported
// interface: one local file per request ("PUT" or "POST", as LDIF with its
// length and MD5 digest) or a bodiless "GET", with Basic credentials, over a
// plain TCP connection of its own (the base class's connect, proxy settings
// and response reading).
//
// Without both a name and a password the credentials are the server's dotted
// IPv4 address and port. The proxy's credentials go to the proxy only. The
// file goes out in pieces of up to 2,048 bytes as it is read.
//
// Failures: connect and response errors throw KxNetworkException, as do a
// request without a connection and errors while the head is written. A file
// that cannot be measured, opened or sent is logged at error; the request
// then stops there and no response is read. One thread drives a client.
class KxSSHttpClient : public KxHttpClient {
 public:
  KxSSHttpClient(const std::string& proxy, unsigned short proxyPort, const KxTimePeriod& connectTimeout,
                 const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout);
  explicit KxSSHttpClient(const KxTimePeriod& timeout);
  ~KxSSHttpClient() override;

  void setAuthName(std::string name) { m_authName = std::move(name); }
  void setAuthPasswd(std::string password) { m_authPasswd = std::move(password); }
  static const std::string& GetPostString();

  // Each: forgets the last response, connects, writes the request and, when
  // it was written whole, reads the status line and headers (see the base
  // class for reading them).
  void putFile(const KxUrl& rUrl, const std::string& strFilename);
  void postFile(const KxUrl& rUrl, const std::string& strFilename);
  void getData(const KxUrl& rUrl);

 protected:
  // Writes the request head and, with a file name, the file; true when the
  // whole request went out.
  virtual bool writeFile(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl);

 private:
  void Exchange(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl);

  std::string m_authName;
  std::string m_authPasswd;
};

#endif
