#ifndef KXHTTPCLIENT_H
#define KXHTTPCLIENT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KxTcpTimeoutSocket.h"
#include "KxTimePeriod.h"

class KxBStream;
class KxUrl;

// A small blocking HTTP/1.0 client over one TCP time-out socket: connects to
// a URL's host directly or through a proxy, writes one request (optionally
// with basic authentication for the server and the proxy) and reads the
// status line and headers; the caller reads the body from getStream().
//
// Waits with a time-out go in one-second steps so that cancel() from another
// thread ends a connect or a response wait within about a second. Only the
// whole seconds of the time-outs are used; zero means no limit. Failures are
// KxNetworkException. One thread drives a client; cancel() is the only call
// meant for another thread.
class KxHttpClient {
 public:
  explicit KxHttpClient(const KxTimePeriod& connectTimeout);
  // A non-empty `proxy` turns proxy use on.
  KxHttpClient(const std::string& proxy, unsigned short proxyPort, const KxTimePeriod& connectTimeout,
               const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout);
  KxHttpClient(const KxHttpClient&) = delete;
  KxHttpClient& operator=(const KxHttpClient&) = delete;
  virtual ~KxHttpClient();

  void setUsername(const std::string& v) { m_username = v; }
  void setPassword(const std::string& v) { m_password = v; }
  void setProxy(const std::string& v) { m_proxy = v; }
  void setProxyPort(unsigned short v) { m_proxyPort = v; }
  void setProxyUsername(const std::string& v) { m_proxyUsername = v; }
  void setProxyPassword(const std::string& v) { m_proxyPassword = v; }
  void setUseProxy(bool v) { m_useProxy = v; }
  bool getUseProxy() const { return m_useProxy; }
  void setConnectTimeout(const KxTimePeriod& t) { m_connectTimeout = t; }
  void setReadTimeout(const KxTimePeriod& t) { m_readTimeout = t; }
  void setWriteTimeout(const KxTimePeriod& t) { m_writeTimeout = t; }
  void setNonBlocking(bool v) { m_socket->SetNonBlockingMode(v); }

  // Opens a fresh connection to the URL's host (or the proxy; a proxy that
  // resolves to an address of the URL's host is bypassed from then on).
  void connect(const KxUrl& url);
  // Writes the request line (control bytes and blanks of the target written
  // as %XX), User-Agent, for POST Content-Length and
  // Content-Type, the credentials (the proxy's only when the request goes
  // through the proxy), the blank line and `postData`.
  virtual void writeRequest(const std::string& method, const std::string& postData, const KxUrl& url);
  // Reads the status line and the headers, capped as the server caps a
  // request's (past the cap: KxNetworkException). A reply that does not
  // begin with "http" (any case) is taken as "HTTP/1.0 200 OK" with every
  // byte left for the caller.
  void readResponse();

  void get(const KxUrl& url);
  void post(const KxUrl& url, const std::string& data);

  // Throws when not connected.
  KxBStream& getStream();
  const std::string& getHttpResponse() const { return m_httpResponse; }
  // The value of header `name` (lower case) of the last response, "" if none.
  std::string& getResponseHeader(const std::string& name, std::string& header) const;

  void close();
  // close(), then a fresh socket.
  void reset();
  // From another thread: ends a connect or response wait in progress
  // ("Error connect was canceled." / "Error read was canceled.").
  void cancel();

  // A request target as it may stand on the request line: control bytes and
  // blanks (which a decoded URL can hold) written as %XX.
  static std::string escapeTarget(const std::string& target);

 protected:
  // For clients that write requests of their own form.
  KxBStream* connectionStream() { return m_stream.get(); }
  const std::string& proxyUsername() const { return m_proxyUsername; }
  const std::string& proxyPassword() const { return m_proxyPassword; }
  // True when the current connection goes to the proxy.
  bool sendingThroughProxy() const { return m_sendingThroughProxy; }
  // Forgets the status line and headers of the last response.
  void clearResponse();

 private:
  void NewSocket();

  std::string m_username;
  std::string m_password;
  std::string m_proxyUsername;
  std::string m_proxyPassword;
  std::string m_proxy;
  std::uint16_t m_proxyPort;
  std::map<std::string, std::string> m_responseHeaders;
  std::string m_httpResponse;
  std::unique_ptr<KxTcpTimeoutSocket> m_socket;
  std::unique_ptr<KxBStream> m_stream;
  bool m_useProxy;
  bool m_sendingThroughProxy;  // the current request goes to the proxy
  std::atomic<bool> m_canceled;
  std::mutex m_socketLock;  // m_socket replaced (driver) against cancel
  KxTimePeriod m_connectTimeout;
  KxTimePeriod m_readTimeout;
  KxTimePeriod m_writeTimeout;
};

#endif
