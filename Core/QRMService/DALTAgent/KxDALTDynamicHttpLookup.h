#ifndef KXDALTDYNAMICHTTPLOOKUP_H
#define KXDALTDYNAMICHTTPLOOKUP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KxDALTBody.h"
#include "KxDALTUrlAttributes.h"
#include "KxDirectoryServiceBase.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxIString.h"
#include "KxInetAddress.h"
#include "KxLogger.h"
#include "KxSmartProxy.h"
#include "KxUrl.h"
#include "KxUser.h"

class KxBStream;

// Types 168 and 169: a partner's whole HTTP request (addresses, site,
// method, version, URL, port, user name, header lines, byte counts and the
// categories it generated itself) answered with a decision. A request naming
// a protocol other than plain HTTP asks the protocol policy first; for FTP,
// HTTPS and Gopher that the protocol policy lets through, the URL decision
// then replaces it. Type 168 queues a log record after every reply; 169 is
// never logged.
//
// At header version 0x0400 every odd-length text of the request and of the
// reply carries one pad byte.
//
// A decision on a category the partner generated is answered with the
// real-time form of its disposition (256 higher) for the twelve codes that
// have one.
//
// A category count above 64 reads no categories; its entries are skipped
// (as far as the body reaches) so the fields behind them are read from
// their place. The category reason, the blocking file-type code and the
// cloud application start afresh with every request.
//
// One object per worker thread serves both types; failures of the agents
// propagate (the connection then closes). A missing policy or role agent
// throws KxException.
class KxDALTDynamicHttpLookup : public KxDALTBody {
 public:
  enum FEATURE_FLAGS : std::uint32_t {
    LOG = 0x1,
    REFERRER_EXTENSION = 0x2,  // version 6 only
    TRACE = 0x80000000
  };

  static constexpr std::size_t MAX_HTTP_METHOD_LENGTH = 32;
  static constexpr std::size_t MAX_HTTP_VERSION_LENGTH = 128;
  static constexpr std::size_t MAX_FIELD_LENGTH = 4096;
  static constexpr std::size_t MAX_HTTP_HEADER_LENGTH = 65535;
  static constexpr std::size_t MAX_DYNAMIC_CATEGORIES = 64;

  // `proxy` (not owned, may be null) qualifies user names.
  explicit KxDALTDynamicHttpLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  ~KxDALTDynamicHttpLookup() override = default;

  int handleRequest(KxBStream& stream, KxDALTHeader& header) final;

  virtual std::uint32_t GetFeatureFlags() const { return m_featureFlags; }
  // Takes the User-Agent value; false when the line's value is empty.
  bool ParseHttpHeaders(const std::string& headers);
  static std::string Trim(const std::string& text);

 protected:
  virtual int Lookup();
  int LookupTunneledRequest();
  int LookupUrlRequest();
  // Hands a log record of the request to the log agent.
  void LogRequest();
  virtual int ReadRequest(KxBStream& stream, KxDALTHeader& header);
  virtual int WriteResponse(KxBStream& stream, KxDALTHeader& header);
  void DetermineProperDisposition();
  void ManagedCachedUserName();

  // Runs `read`, reporting a stream or other failure before it propagates.
  // The reading steps shared by the versions each return a status.
  int ReadGuarded(const std::function<int()>& read);
  int ReadMethodVersionUrl(KxBStream& stream);
  int ReadPortUserHeaders(KxBStream& stream);
  void ReadTftCodes(KxBStream& stream);
  void ReadCategories(KxBStream& stream);
  // A text of `length` bytes, and its pad byte in a padded request.
  void ReadText(KxBStream& stream, std::string& text, std::size_t length);
  // The fields every reply of versions 6 and 8 carries, up to the time.
  void AppendVersion6Fields(std::string& body);
  // The UTF-8 form of the user's directory path, also kept in m_username.
  const std::string& ReplyUserName();

  // A failure: plain-text report and error-level line (the plain-text
  // report only when m_eventLog).
  void ReportError(const std::string& eventText, const std::string& logText);
  // A failure that also gets a numbered event record (when m_eventLog).
  void ReportEvent(const std::string& eventText, const std::string& logText);

  std::int16_t m_protocolID = 0;
  KxInetAddress m_srcAddr;
  KxInetAddress m_destAddr;
  std::uint32_t m_siteID = 0;
  std::string m_method;
  std::string m_version;
  KxUrl m_url;
  std::uint16_t m_destPort = 0;
  std::uint32_t m_roleId = 0;
  std::string m_username;
  KxUser m_user;
  std::uint32_t m_bytesSent = 0;
  std::uint32_t m_bytesReceived = 0;
  std::uint32_t m_duration = 0;
  std::vector<unsigned short> m_tftCodes;
  std::uint16_t m_blockedByTFTCode = 0;
  std::uint32_t m_featureFlags = 0;
  std::string m_userAgent;
  std::vector<unsigned short> m_dynamicallyGeneratedCategories;
  bool m_doCASBLookup = false;
  KxExtendedCloudApplicationLog m_cloudAppData;
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupResult = 0;
  std::uint16_t m_loggingCode = 0;
  std::uint16_t m_disposition = 0;
  std::uint16_t m_category = 0;
  std::uint8_t m_categoryReason = 0;
  bool m_v4Only = true;
  std::string m_message;
  std::string m_keyword;
  std::string m_policyName;
  std::string m_referrerUrl;
  KxDALTUrlAttributes m_urlAttributes;
  KxIString m_usernameI18n{"ASCII"};
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directoryServiceProxy;
  bool m_padded = false;
  // Version 8 reports its read failures at error level only.
  bool m_eventLog = true;
  // Names the reading version in the unknown-failure line.
  const char* m_unknownReadText = "Unknown exception reading DALT header";
  kstr::diag::KxLogger m_logger{"FilteringService.DALT"};

 private:
  int ReadFields(KxBStream& stream);
  bool m_withCounts = false;  // type 168 carries byte counts and duration
  // A method or version of `length` bytes over its limit.
  int RefuseLength(std::size_t length, const char* what, int status);
  void SetRole();
};

#endif
