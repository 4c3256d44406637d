#ifndef KXSSHTTPCLIENT_H
#define KXSSHTTPCLIENT_H

#include <cstdint>
#include <map>
#include <string>

#include "KxTimePeriod.h"

class KxUrl;

// An HTTP/1.1 upload client of the directory agent library's exported
// interface: one local file per request ("PUT" or "POST", as LDIF with its
// length and MD5 digest) or a bodiless "GET", with Basic credentials, each
// one libcurl transfer on the calling thread.
//
// The credentials must not cross the network in the clear: the URL's scheme
// is taken as "https" whatever it says, and the server's certificate and host
// name are verified (against setCaFile's file, else the system's trust
// store). Plain HTTP is used only with setAllowPlainHttpToLoopback(true) and
// a URL whose host is a loopback address literal (127.0.0.0/8, ::1); it then
// goes straight to the host, past any proxy.
//
// Without both a name and a password the credentials are the server's dotted
// IPv4 address and port. Through a proxy the request goes in a CONNECT
// tunnel; the proxy's credentials go to the proxy only.
//
// Failures: a transfer that fails (connect, TLS, verification, time-outs)
// throws KxNetworkException naming the cause. A file that cannot be measured
// or opened is logged at error; nothing is sent and no response is read. The
// connect time-out and a low-speed limit of 1 byte per second over the
// longer of the read and write time-outs bound a transfer (whole seconds; 0:
// none). One thread drives a client.
class KxSSHttpClient {
 public:
  KxSSHttpClient(const std::string& proxy, unsigned short proxyPort, const KxTimePeriod& connectTimeout,
                 const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout);
  explicit KxSSHttpClient(const KxTimePeriod& timeout);
  KxSSHttpClient(const KxSSHttpClient&) = delete;
  KxSSHttpClient& operator=(const KxSSHttpClient&) = delete;
  virtual ~KxSSHttpClient();

  void setAuthName(std::string name) { m_authName = std::move(name); }
  void setAuthPasswd(std::string password) { m_authPasswd = std::move(password); }
  void setProxy(const std::string& proxy) { m_proxy = proxy; }
  void setProxyPort(unsigned short port) { m_proxyPort = port; }
  void setProxyUsername(const std::string& name) { m_proxyUsername = name; }
  void setProxyPassword(const std::string& password) { m_proxyPassword = password; }
  // PEM file of the authorities the server's certificate must chain to;
  // empty: the system's trust store.
  void setCaFile(const std::string& path) { m_caFile = path; }
  // Plain HTTP to a loopback peer (off by default).
  void setAllowPlainHttpToLoopback(bool allow) { m_allowPlainLoopback = allow; }
  static const std::string& GetPostString();

  // Each: forgets the last response, sends the request and reads the status
  // line and headers (the body is dropped).
  void putFile(const KxUrl& rUrl, const std::string& strFilename);
  void postFile(const KxUrl& rUrl, const std::string& strFilename);
  void getData(const KxUrl& rUrl);

  // The last response's status line ("HTTP/1.1 200 OK"), "" if none.
  const std::string& getHttpResponse() const { return m_httpResponse; }
  // The value of header `name` (lower case) of the last response, "" if none.
  std::string& getResponseHeader(const std::string& name, std::string& header) const;

  // True when `host` is a loopback address literal.
  static bool IsLoopbackLiteral(const std::string& host);

 private:
  void Exchange(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);

  std::string m_authName;
  std::string m_authPasswd;
  std::string m_proxy;
  unsigned short m_proxyPort;
  std::string m_proxyUsername;
  std::string m_proxyPassword;
  std::string m_caFile;
  bool m_allowPlainLoopback = false;
  KxTimePeriod m_connectTimeout;
  KxTimePeriod m_readTimeout;
  KxTimePeriod m_writeTimeout;
  std::string m_httpResponse;
  std::map<std::string, std::string> m_responseHeaders;
};

#endif
