/*
 * Decides whether a partner's HTTP request is to be blocked, replies, and logs the decision when
 * asked to. The stages run in a fixed order: read the fields, decide, cache the user name, write
 * the reply, log. They pass their data through the handler's members, so each relies on the ones
 * before it and a handler can work on one request at a time. The decision is made by protocol when
 * the user agent or host maps to a tunneled one, and by URL otherwise; both routes fill the same
 * result members, which the reply and the log record are built from.
 */
#include "KxDALTHttpLookup.h"

#include <exception>
#include <sstream>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "KxApplication.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTUrlLookup.h"
#include "KxDisposition.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"
#include "KxProtocolResult.h"
#include "KxQRMSvrIniParameters.h"
#include "KxThreadScratch.h"
#include "KxTunneledMap.h"
#include "KxUTF8String.h"
#include "KxUserMap.h"

namespace kxdalthttplookup {
constexpr std::uint32_t kProtocolErrorEvent = 0x10010001;
constexpr unsigned kComponent = 0x1518000;
constexpr int kSeverityOverride = 2;

// Does nothing without an application object. The file and line recorded are those of this helper,
// not of its caller.
void Event(const std::string& text) {
  if (KxApplication* app = KxApplication::Itself()) {
    app->Log(kProtocolErrorEvent, kComponent, __FILE__, __LINE__, kSeverityOverride) << text << std::ends;
  }
}

// `text` without its leading and trailing spaces and tabs.
std::string_view TrimView(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Needed for empty or blank text: substr would throw if given npos as its start. For " \tabc "
  // first is 2 and last is 4, which gives the three characters "abc". The result points into the
  // caller's text and must not outlive it.
  if (first == std::string_view::npos) return std::string_view();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}
}  // namespace kxdalthttplookup

const char* const KxDALTHttpLookup::s_tunneledMessage = "HTTP/1.0 403 Blocked by Kestrion\r\n\r\n";

// A null proxy is accepted: ReadFields then leaves the user name as sent and the user's path
// empty.
KxDALTHttpLookup::KxDALTHttpLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_user(KxWString()), m_directoryServiceProxy(proxy) {}

void KxDALTHttpLookup::ReportError(const std::string& eventText, const std::string& logText) {
  if (KxApplication* app = KxApplication::Itself()) app->Trace(eventText, __FILE__, __LINE__);
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, logText);
}

// An error status from a stage is answered with a header alone and ends the request. Exceptions
// from reading or from the lookup pass through to the caller, with no header written here.
int KxDALTHttpLookup::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  int status = ReadRequest(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTHttpLookup::handleRequest: error reading request",
                "KxDALTHttpLookup::handleRequest: error reading request: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  status = Lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTHttpLookup::handleRequest: error in lookup",
                "KxDALTHttpLookup::handleRequest: error in lookup: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  // Stores the qualified name if the directory gave one, otherwise the name as sent. A KxException
  // here is only reported, because the decision is already made and the partner still needs its
  // reply.
  if (KxQRMSvrIniParameters::getCacheDALTUsers() && !m_usernameI18n.empty()) {
    try {
      KxUserMap::Itself().Set(m_srcAddr, m_usernameI18n.Wide());
    } catch (const KxException& e) {
      ReportError("KxDALTHttpLookup::handleRequest: error adding entry to user map",
                  std::string("KxDALTHttpLookup::handleRequest: error adding entry to user map: ") + e.what());
    }
  }
  status = WriteResponse(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTHttpLookup::handleRequest: error writing response",
                "KxDALTHttpLookup::handleRequest: error writing response: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  // Logging waits until the reply is written. For other commands the logging code is only sent
  // back in the reply and no record is made here.
  if (header.getCommand() == KxDALTHeader::HTTP_LOOKUP_AND_LOG_ID && m_loggingCode == 1) LogRequest();
  return KxDALTHeader::DALT_NO_ERROR;
}

// Depends on m_padded, which ReadRequest must set before the first text is read.
void KxDALTHttpLookup::ReadText(KxBStream& stream, std::string& text, std::size_t length) {
  KxDALTBody::ReadText(stream, text, length, m_padded);
}

// Reports a bad length and returns the given status unchanged, so a caller can return the result
// directly. A length that breaks the field's own limit but not MAX_FIELD_LENGTH has its text read
// and shown, and only at debug level; otherwise the text stays unread in the stream. The caller
// must therefore stop reading fields afterwards.
int KxDALTHttpLookup::RefuseLength(KxBStream& stream, std::size_t length, const char* what, const char* tooLong,
                                   int status) {
  const std::string len = std::to_string(length);
  if (length <= MAX_FIELD_LENGTH) {
    kxdalthttplookup::Event(std::string("Invalid HTTP ") + what + " Length: length = " + len + ".");
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Invalid HTTP " << what << " Length: length = " << len);
    if (m_logger.isEnabled(kstr::diag::LV_DEBUG)) {
      std::string text;
      ReadText(stream, text, length);
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "Invalid HTTP " << what << " Length. " << what << " is: " << (status == KxDALTHeader::INVALID_METHOD_LEN ? " " : "") << text);
    }
  } else {
    if (KxApplication* app = KxApplication::Itself()) {
      app->Trace(tooLong, __FILE__, __LINE__);
    }
    const std::string entry =
        std::string("Invalid HTTP ") + what + " Length - greater than MAX_FIELD_LENGTH: length = " + len;
    kxdalthttplookup::Event(entry + ".");
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, entry);
  }
  return status;
}

int KxDALTHttpLookup::ReadRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readUrlLookupRequest();
  // Has to be known before ReadFields, since every text it reads may be followed by padding.
  m_padded = header.getVersion() == KxDALTHeader::s_paddingVersion;
  try {
    return ReadFields(stream);
  } catch (const KxOutsideWait::HandOff&) {
    // This clause must stand before the others; without it a later one would catch the hand-off
    // and report it as an error.
    throw;  // no failure: decided where the directory may be waited for
  } catch (const KxStreamException& e) {
    ReportError("StreamException reading DALT header", std::string("StreamException reading DALT header: ") + e.what());
    throw;
  } catch (const std::exception&) {
    ReportError("Generic exception reading DALT header", "Generic exception reading DALT header");
    throw;
  } catch (...) {
    ReportError("Unknown exception reading DALT header", "Unknown exception reading DALT header");
    throw;
  }
}

// Reads the fixed fields, then five texts, each behind its own 16-bit length: method, version,
// URL, user name and header block. Each limit is checked before the text is read. The first bad
// length ends the reading, and members filled up to then keep their new values.
int KxDALTHttpLookup::ReadFields(KxBStream& stream) {
  std::uint32_t reserved = 0;
  std::uint32_t source = 0;
  std::uint32_t dest = 0;
  stream >> reserved >> source >> dest >> m_siteID;
  m_srcAddr.SetIpAddress(source);
  m_destAddr.SetIpAddress(dest);

  std::uint16_t length = 0;
  stream >> length;
  if (length > MAX_HTTP_METHOD_LENGTH) {
    return RefuseLength(stream, length, "Method", "Invalid HTTP method length: greater than MAX_FIELD_LENGTH",
                        KxDALTHeader::INVALID_METHOD_LEN);
  }
  ReadText(stream, m_method, length);
  stream >> length;
  if (length > MAX_HTTP_VERSION_LENGTH) {
    return RefuseLength(stream, length, "Version", "Invalid HTTP Version Length: greater than MAX_FIELD_LENGTH",
                        KxDALTHeader::INVALID_VERSION_LEN);
  }
  ReadText(stream, m_version, length);

  stream >> length;
  // The URL is the one text that may not be empty; a zero length is accepted for the other four.
  if (length == 0 || length > s_MAX_URL_LENGTH) {
    ReportError("Invalid URL length", "Invalid URL Length: length = " + std::to_string(length));
    return KxDALTHeader::INVALID_URL_LEN;
  }
  // The request's texts pass through one buffer kept with the handler.
  std::string& text = m_text;
  ReadText(stream, text, length);
  m_url.setUrl(text);

  stream >> length;
  if (length > s_MAX_USERNAME_LENGTH) {
    ReportError("Invalid user length", "Invalid user Length: length = " + std::to_string(length));
    return KxDALTHeader::INVALID_USER_LEN;
  }
  // The handler can serve several requests, so a request without a user name must not inherit the
  // previous one.
  m_usernameI18n.Clear();
  m_username.clear();
  // Kept for its buffer; emptied for every request.
  KxWString& qualified = m_qualified;
  qualified.clear();
  if (length != 0) {
    ReadText(stream, text, length);
    m_usernameI18n.Assign(text, "UTF8");
    const KxWString& sent = m_usernameI18n.Wide();
    m_connection->getQualifiedNameForUser();
    if (!m_directoryServiceProxy) {
      if (KxApplication* app = KxApplication::Itself()) {
        app->Trace("Failed getting user name - null pointer: m_directoryServiceProxy", __FILE__, __LINE__);
      }
    } else {
      // The answer goes into a separate string because `sent` can refer to the text inside
      // m_usernameI18n, which must not change during the call. Zero means success; other results
      // are traced in hex, so 26 shows as "1a".
      const int result = QualifyUser(**m_directoryServiceProxy, sent, qualified);
      if (result == 0) {
        m_usernameI18n.Assign(qualified);
        kstr::AssignUTF8(qualified, m_username);
      } else {
        std::ostringstream failed;
        failed << "Failed getting user name (" << std::hex << result << ")";
        if (KxApplication* app = KxApplication::Itself()) app->Trace(failed.str(), __FILE__, __LINE__);
        // The name stays as sent; the log record then carries none.
        qualified.clear();
      }
    }
  }
  // Set on every path, also with an empty name, so that the policy lookup never sees the path of
  // an earlier user.
  m_user.setPath(qualified);

  stream >> length;
  m_userAgent.clear();
  if (length != 0) {
    ReadText(stream, text, length);
    // A user agent header without a value does not fail the request; it is then decided by host or
    // URL.
    if (!ParseHttpHeaders(text)) m_userAgent.clear();
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

bool KxDALTHttpLookup::ParseHttpHeaders(const std::string& headers) { return ExtractUserAgent(headers, m_userAgent); }

// Returns false only when the header is present but its value is empty or blank. If the name or
// the closing carriage return is missing, it returns true and leaves `agent` untouched, so the
// caller has to clear it first. The name must match in exact case. For "User-Agent: Abc/1\r\n" the
// value starts at 11, the carriage return is at 17, and the six characters between are trimmed to
// "Abc/1".
bool KxDALTHttpLookup::ExtractUserAgent(const std::string& headers, std::string& agent) {
  // The search stops at a zero byte. Views, so that no copy of the header
  // block is made; the value is assigned into `agent`'s own buffer.
  const std::string_view text(headers.c_str());
  constexpr std::string_view kName = "User-Agent:";
  const std::size_t at = text.find(kName);
  if (at == std::string_view::npos) return true;
  const std::size_t start = at + kName.size();
  const std::size_t cr = text.find('\r', start);
  if (cr == std::string_view::npos) return true;
  if (cr == start) return false;
  agent.assign(kxdalthttplookup::TrimView(text.substr(start, cr - start)));
  return !agent.empty();
}

std::string KxDALTHttpLookup::Trim(const std::string& text) {
  return std::string(kxdalthttplookup::TrimView(text));
}

// Tries the user agent first, then the host name, and falls back to the URL. A protocol id of 0
// means no match. Without a tunneled map both protocol checks are skipped.
int KxDALTHttpLookup::Lookup() {
  m_protocolID = 0;
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxDALTHttpLookup::Lookup: no policy agent");
  const KxTunneledMap* tunnels = agent->GetTunneledMap();
  if (tunnels && !m_userAgent.empty()) {
    m_protocolID = static_cast<std::int16_t>(tunnels->GetProtocolIDFromUserAgent(m_userAgent));
    if (m_protocolID != 0) {
      LookupTunneledRequest();
      // Must follow the protocol lookup, which writes the same two members and would undo the
      // block. The logging code and category from that lookup stay in force. A match by host name
      // does not get this extra block.
      if (tunnels->BlockUserAgent()) {
        m_lookupCode = 1;
        m_disposition = KxDisposition::PROTO_BLOCKED;
      }
      return KxDALTHeader::DALT_NO_ERROR;
    }
  }
  if (tunnels) {
    const int id = tunnels->GetProtocolIDFromHost(m_url.getHostname());
    if (id != 0) {
      m_protocolID = static_cast<std::int16_t>(id);
      return LookupTunneledRequest();
    }
  }
  // LogRequest compares against this same id to tell plain HTTP from a tunneled protocol.
  m_protocolID = agent->getData().GetHTTPProtocolId();
  return LookupUrlRequest();
}

// Takes m_protocolID as its input and replaces it with the id in the result, so the caller must
// set it first. The URL plays no part in the decision, and the destination is used as sent,
// without a DNS lookup.
int KxDALTHttpLookup::LookupTunneledRequest() {
  KxProtocolResult result;
  KxPolicyAgent::itself()->ProtocolLookup(m_protocolID, 80, m_srcAddr, m_destAddr, m_user, m_connection, result);
  m_lookupCode = result.m_disp.GetBlockRequest() ? 1 : 0;
  // The value 1 marks a decision by protocol, where the URL route stores 0; LogRequest turns it
  // into the protocol log flag.
  m_lookupResult = 1;
  m_loggingCode = result.m_logRequested ? 1 : 0;
  m_protocolCacheTTL = result.m_cacheTime;
  m_urlCacheCommand = 0;
  m_urlCacheType = 0;
  m_urlCacheTTL = 0;
  m_protocolID = result.m_protocolID;
  m_disposition = static_cast<std::uint16_t>(result.m_disp.GetLoggingDisposition());
  m_category = KxCategoryAgent::s_protocolCatNumber;
  // Sent with either lookup code, so it is the code, not the presence of a message, that tells
  // whether the request is blocked.
  m_message = s_tunneledMessage;
  m_keyword.clear();
  m_urlAttributes.setRecommendRealTimeContentScanning(result.m_disp.GetRecommendRealTimeContentScan());
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTHttpLookup::LookupUrlRequest() {
  const int dns = KxQRMSvrIniParameters::getDNSLookup();
  // With 1 the host name is resolved for every URL lookup, with 2 only when the partner sent no
  // specific destination. Any other value uses the address as sent.
  if (dns == 1 || (dns == 2 && m_destAddr.IsAnyAddress())) {
    KxInetAddress resolved;
    if (KxDnsCache::Itself().TryGetOneIP(m_url.getHostname(), true, resolved)) {
      m_url.setIpAddress(resolved);
      // The log record then shows the resolved address too. If resolving fails, m_destAddr stays
      // as sent and the lookup goes on without a new address for the URL.
      m_destAddr = resolved;
    } else {
      ReportError("Failed performing DNS", "Failed performing DNS");
    }
  } else {
    m_url.setIpAddress(m_destAddr);
  }

  // Per thread: the decision's texts (block response, policy name) keep
  // their storage between requests.
  KxThreadScratch<KxDisposition, struct HttpLookupDisposition> dispScratch;
  KxDisposition& disp = dispScratch.Get();
  // The object still holds the thread's previous decision, so it must be reset before use, and the
  // cloud application id set after that.
  disp.Reset();
  disp.SetCloudAppId(KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  // Any method other than POST and CONNECT counts as GET, so HEAD is looked up as GET. The setting
  // tested last can turn such a request into CONNECT, but it never changes a POST.
  KxPolicyAgent::Method method = KxPolicyAgent::GET;
  if (m_method == "POST") {
    method = KxPolicyAgent::POST;
  } else if (m_method == "CONNECT") {
    method = KxPolicyAgent::CONNECT;
  } else if (KxQRMSvrIniParameters::getBlockHTTPSasCONNECT() && m_url.getServiceType() == 130) {
    method = KxPolicyAgent::CONNECT;
  }
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  const std::vector<unsigned short> none;
  bool logProtocol = false;
  // The lookup is repeated at most once, since the second result is not checked for another redo.
  // The disposition is replaced first, so nothing decided in the first pass remains, and the cloud
  // application id has to be set again.
  if (agent->lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, none, none, std::string(), m_connection) ==
      KxPolicyAgent::REDO_WITH_NEW_USER) {
    disp = KxDisposition();
    disp.SetCloudAppId(KxExtendedCloudApplicationLog::s_cloudAppSkipped);
    agent->lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, none, none, std::string(), m_connection);
  }

  // The results are taken into members because the reply and the log record are built from those,
  // while `disp` will serve the thread's next request.
  m_lookupCode = disp.GetBlockRequest() ? 1 : 0;
  m_lookupResult = 0;
  m_protocolCacheTTL = 0;
  m_urlCacheCommand = 0;
  m_urlCacheType = 0;
  m_urlCacheTTL = 0;
  m_disposition = static_cast<std::uint16_t>(disp.GetLoggingDisposition());
  m_category = static_cast<std::uint16_t>(disp.GetBlockCategory().getNumber());
  m_message = disp.GetResponseData();
  m_keyword = disp.GetKeyword();
  m_urlAttributes.setRecommendRealTimeContentScanning(disp.GetRecommendRealTimeContentScan());
  // A protocol block is logged as the lookup itself asked; for other decisions the log agent
  // chooses by category. Without a log agent the code is 0, so no record is attempted.
  if (m_disposition == KxDisposition::PROTO_BLOCKED) {
    m_loggingCode = logProtocol ? 1 : 0;
  } else {
    KxLogAgent* logAgent = KxLogAgent::itself();
    m_loggingCode = logAgent && logAgent->LogCategory(m_category) ? 1 : 0;
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

// The order of the appends is the reply format: eleven numbers, then the message and the keyword.
// The texts are padded by the same rule as those of the request.
int KxDALTHttpLookup::WriteResponse(KxBStream& stream, KxDALTHeader& header) {
  std::string& body = ReplyBuffer();
  body.reserve(256 + m_message.size() + m_keyword.size());
  AppendWord(body, m_lookupCode);
  AppendWord(body, m_lookupResult);
  AppendWord(body, m_loggingCode);
  AppendWord(body, m_protocolCacheTTL);
  AppendWord(body, m_urlCacheCommand);
  AppendWord(body, m_urlCacheType);
  AppendWord(body, m_urlCacheTTL);
  AppendWord(body, static_cast<std::uint16_t>(m_protocolID));
  AppendWord(body, m_urlAttributes.GetAllDALTUrlAttributes());
  AppendWord(body, m_disposition);
  AppendWord(body, m_category);
  AppendText(body, m_message, m_padded);
  AppendText(body, m_keyword, m_padded);
  // A reply too long for the length field has had its error reply.
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  // Also returned after such an error reply, which keeps handleRequest from writing a second
  // header.
  return KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTHttpLookup::LogRequest() {
  // Per thread: the agent copies it, so its texts' storage serves the next.
  KxThreadScratch<KxLogRequest, struct HttpLookupLogRequest> scratch;
  KxLogRequest& request = scratch.Get();
  // Clears what the thread's previous record left behind, so a field not set below keeps its
  // default.
  request = KxLogRequest();
  request.setSrcServerAddress(KxInetAddress(m_connection->getAddress(), 0));
  request.setTime(kstr::Clock::Time());
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(m_disposition));
  request.setSourceAddress(m_srcAddr);
  request.setDestAddress(m_destAddr);
  request.setUrl(m_url.getEscapedUrl());
  request.setCategory(m_category);
  // Relies on Lookup having run before, which throws when there is no policy agent.
  const KxPolicySetData& data = KxPolicyAgent::itself()->getData();
  const bool http = m_protocolID == data.GetHTTPProtocolId();
  // 80 is the port LookupTunneledRequest gave to the policy agent; plain HTTP is logged with port
  // 0 and no protocol name.
  request.SetPort(http ? 0 : 80);
  request.SetProtocolID(static_cast<std::uint16_t>(m_protocolID));
  if (!http) request.SetProtocol(data.GetProtocolName(m_protocolID));
  request.setKeyword(m_keyword);
  request.setUsername(KxDALTUrlLookup::LoggedUserName(m_username, m_user, m_loggedPath));
  // Carries the lookup code, 1 for blocked and 0 for allowed, not an HTTP status.
  request.setResponseCode(m_lookupCode);
  request.setIsProtoLogReq(m_lookupResult == 1);
  request.setIsEnhancedLogReq(false);
  m_connection->logRequest();
  // Without a log agent the record is dropped silently; the partner already has its reply.
  if (KxLogAgent* agent = KxLogAgent::itself()) agent->log(request);
}
