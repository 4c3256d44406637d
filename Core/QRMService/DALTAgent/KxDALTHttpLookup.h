#ifndef KXDALTHTTPLOOKUP_H
#define KXDALTHTTPLOOKUP_H

#include <cstdint>
#include <string>

#include "KxDALTBody.h"
#include "KxDALTUrlAttributes.h"
#include "KxDirectoryServiceBase.h"
#include "KxIString.h"
#include "KxInetAddress.h"
#include "KxLogger.h"
#include "KxSmartProxy.h"
#include "KxUrl.h"
#include "KxUser.h"

class KxBStream;

// Types 162 and 163: the parts of an HTTP request (addresses, method,
// version, URL, user name, header lines) answered with a decision. A request
// whose User-Agent or host the tunnelled-protocol map knows gets a protocol
// decision instead of the URL decision. Type 163 queues a log request after
// the reply when the reply's logging code is 1.
//
// At header version 0x0400 every odd-length text of the request and of the
// reply carries one pad byte. One worker thread; fields are kept between
// requests and each request refills what it uses.
class KxDALTHttpLookup : public KxDALTBody {
 public:
  static constexpr std::size_t MAX_HTTP_METHOD_LENGTH = 32;
  static constexpr std::size_t MAX_HTTP_VERSION_LENGTH = 128;
  static constexpr std::size_t MAX_HTTP_HEADER_LENGTH = 65535;
  static constexpr std::size_t MAX_FIELD_LENGTH = 4096;
  // The message of every tunnelled-protocol reply.
  static const char* const s_tunneledMessage;

  // `proxy` (not owned, may be null) qualifies user names.
  explicit KxDALTHttpLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;

  // Takes the User-Agent value; false when the line's value is empty.
  bool ParseHttpHeaders(const std::string& headers);
  // The rule of ParseHttpHeaders, shared with the dynamic lookups: the value
  // of the first "User-Agent:" (case-sensitive, searched up to a zero byte)
  // up to the next CR, trimmed, into `agent`. True without such a line or
  // without a CR after it; false when the value is empty.
  static bool ExtractUserAgent(const std::string& headers, std::string& agent);
  const std::string& GetUserAgent() const { return m_userAgent; }
  static std::string Trim(const std::string& text);

 private:
  int ReadRequest(KxBStream& stream, KxDALTHeader& header);
  int ReadFields(KxBStream& stream);
  // Reads a text of `length` bytes and its pad byte.
  void ReadText(KxBStream& stream, std::string& text, std::size_t length);
  // A method or version of `length` bytes over its limit: the messages
  // (`tooLong` is the report above MAX_FIELD_LENGTH) and the status.
  int RefuseLength(KxBStream& stream, std::size_t length, const char* what, const char* tooLong, int status);
  int Lookup();
  int LookupTunneledRequest();
  int LookupUrlRequest();
  int WriteResponse(KxBStream& stream, KxDALTHeader& header);
  void LogRequest();
  void ReportError(const std::string& eventText, const std::string& logText);

  KxInetAddress m_srcAddr;
  KxInetAddress m_destAddr;
  std::uint32_t m_siteID = 0;
  std::string m_method;
  std::string m_version;
  KxUrl m_url;
  std::string m_text;  // the field being read; kept for its buffer
  std::string m_username;
  KxWString m_qualified;    // the directory's name for the sender; kept for its buffer
  std::string m_loggedPath;  // LoggedUserName's path; kept for its buffer
  KxUser m_user;
  std::string m_userAgent;
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupResult = 0;
  std::uint16_t m_loggingCode = 0;
  std::uint16_t m_protocolCacheTTL = 0;
  std::uint16_t m_urlCacheCommand = 0;
  std::uint16_t m_urlCacheType = 0;
  std::uint16_t m_urlCacheTTL = 0;
  std::uint16_t m_disposition = 0;
  std::uint16_t m_category = 0;
  std::string m_message;
  std::string m_keyword;
  std::int16_t m_protocolID = 0;
  KxDALTUrlAttributes m_urlAttributes;
  KxIString m_usernameI18n{"ASCII"};
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directoryServiceProxy;
  bool m_padded = false;
  kstr::diag::KxLogger m_logger{"FilteringService.DALT"};
};

#endif
