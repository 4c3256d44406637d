#ifndef KXDALTURLLOOKUP_H
#define KXDALTURLLOOKUP_H

#include <cstdint>
#include <string>

#include "KxDALTBody.h"
#include "KxDirectoryServiceBase.h"
#include "KxIString.h"
#include "KxInetAddress.h"
#include "KxLogger.h"
#include "KxSmartProxy.h"
#include "KxUrl.h"
#include "KxUser.h"

class KxBStream;
class KxLogRequest;

// Type 131, and the base of the other classic URL lookups (129, 137, 138,
// 139): reads a URL, the IPv4 source and destination and a user name, asks
// the policy agent and answers whether the request is blocked, with the
// disposition word, category, block message and keyword.
//
// At header version 0x0400 every odd-length text of the request and of the
// reply carries one pad byte. Fields are kept between requests; each request
// overwrites what it uses. One worker thread; the agents guard themselves.
class KxDALTUrlLookup : public KxDALTBody {
 public:
  // `proxy` (not owned, may be null) qualifies user names.
  explicit KxDALTUrlLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
  // Reads the body; INVALID_REQUEST for a URL of 0 or over 16384 bytes, or a
  // user name over 2048. A short body throws KxStreamException.
  virtual int readRequest(KxBStream& stream, KxDALTHeader& header);
  virtual int writeResponse(KxBStream& stream, KxDALTHeader& header);
  // Resolves the destination when DNSLookup says so, qualifies the user and
  // asks the policy agent (twice when it changes the user). Exceptions of
  // the agent propagate.
  virtual int lookup();

  void setUrl(const std::string& text) { m_url.setUrl(text); }

  // The user name a log record carries: the qualified path of `user` when
  // `sent` begins with "RFUSER" and manual authentication is in use, else
  // `sent`. The path is written into `path` and the result is `sent` or
  // `path`, so that the common case copies nothing.
  static const std::string& LoggedUserName(const std::string& sent, const KxUser& user, std::string& path);

 protected:
  // Reports to the event log and at error level on m_logger.
  void ReportError(const std::string& eventText, const std::string& logText);
  // The log request of a successful lookup (user name as read).
  void FillLogRequest(KxLogRequest& request) const;
  // Hands `request` to the log agent, if there is one.
  void QueueLog(const KxLogRequest& request);

  KxUrl m_url;
  std::string m_text;  // the URL as read; kept for its buffer
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directoryServiceProxy;
  KxWString m_usernameWide;
  KxWString m_usernameInput;
  KxIString m_usernameI18n{"ASCII"};
  KxUser m_user;
  KxInetAddress m_srcAddr;
  KxInetAddress m_destAddr;
  std::uint16_t m_serviceType = 0;
  std::string m_username;
  std::string m_loggedPath;  // LoggedUserName's path; kept for its buffer
  std::string m_keyword;
  std::string m_blockMessage;
  std::uint16_t m_category = 0;
  lookupCodes m_lookupCode = DALT_URL_OK;
  std::uint16_t m_disposition = 0;
  std::uint16_t m_loggingDisposition = 0;
  bool m_padded = false;
  kstr::diag::KxLogger m_logger{"FilteringService.DALT"};
};

#endif
