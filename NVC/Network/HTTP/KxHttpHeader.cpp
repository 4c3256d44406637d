/*
 * Builds the text of an HTTP/1.0 header block from values set beforehand. GetHeader picks the
 * first line by whether a file was set, then appends the other lines in a fixed order, so setters
 * may be called in any order before it.
 */
#include "KxHttpHeader.h"

KxHttpHeader::KxHttpHeader(int status, const std::string& type, int length)
    : m_httpVersion("HTTP/1.0"),
      m_status(status),
      m_contentType(type),
      m_proxyAuthenticate(false),
      m_contentLength(length) {
  // A virtual call in a constructor runs this class's version, so a derived class's own table is
  // not filled in here.
  InitReasonPhraseMap();
}

KxHttpHeader::~KxHttpHeader() = default;

void KxHttpHeader::InitReasonPhraseMap() {
  m_reasonPhrase = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      // Peers match this text as it stands, blanks included.
      {407, "Proxy Authentication Required ( Access is denied.  ) "},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
}

std::string KxHttpHeader::GetHeader() {
  std::string text;
  if (!m_file.empty())
    text = "GET " + m_file + " HTTP/1.0\r\n";
  else
    text = m_httpVersion + " " + std::to_string(m_status) + " " + m_reasonPhrase[m_status] + "\r\n";
  text += "Accept: */*\r\n";
  text += "Content-Type: " + m_contentType + "\r\n";
  if (!m_authentication.empty())
    text += std::string(m_proxyAuthenticate ? "Proxy" : "WWW") + "-Authenticate: " + m_authentication + " " +
            m_authString + "\r\n";
  // Shares m_authString with the authentication line above; with both set, both carry the same
  // string.
  if (!m_authorization.empty())
    text += std::string(m_proxyAuthenticate ? "Proxy-" : "") + "Authorization: " + m_authorization + " " +
            m_authString + "\r\n";
  if (!m_userAgent.empty()) text += "User-Agent: " + m_userAgent + "\r\n";
  if (!m_connection.empty())
    text += std::string(m_proxyAuthenticate ? "Proxy-" : "") + "Connection: " + m_connection + "\r\n";
  text += "Content-Length: " + std::to_string(m_contentLength) + "\r\n\r\n";
  return text;
}
