#ifndef KXHTTPHEADER_H
#define KXHTTPHEADER_H

#include <map>
#include <string>

// Composes an HTTP/1.0 header block: a response header (status line with a
// reason phrase from the table) or, once SetFile was given a path, a "GET"
// request header. Empty values leave their lines out, except Content-Type.
class KxHttpHeader {
 public:
  KxHttpHeader(int status, const std::string& type, int length);
  virtual ~KxHttpHeader();

  void SetFile(const std::string& file) { m_file = file; }
  void SetStatus(int status) { m_status = status; }
  void SetContentLength(int length) { m_contentLength = length; }
  void SetContentType(const std::string& type) { m_contentType = type; }
  void SetUserAgent(const std::string& agent) { m_userAgent = agent; }
  void SetConnection(const std::string& connection) { m_connection = connection; }
  void SetAuthentication(const std::string& authentication) { m_authentication = authentication; }
  void SetAuthorization(const std::string& authorization) { m_authorization = authorization; }
  void SetAuthString(const std::string& authString) { m_authString = authString; }
  // The authentication, authorization and connection lines take their
  // "Proxy-" forms.
  void SetProxyAuthenticate(bool proxy) { m_proxyAuthenticate = proxy; }

  // The header text, each line ending in CRLF, then the empty line. A status
  // missing from the table gets an empty phrase.
  virtual std::string GetHeader();
  virtual void InitReasonPhraseMap();

 private:
  std::string m_httpVersion;
  int m_status;
  std::map<int, std::string> m_reasonPhrase;
  std::string m_file;
  std::string m_contentType;
  std::string m_userAgent;
  std::string m_connection;
  std::string m_authentication;
  std::string m_authorization;
  std::string m_authString;
  bool m_proxyAuthenticate;
  int m_contentLength;
};

#endif
