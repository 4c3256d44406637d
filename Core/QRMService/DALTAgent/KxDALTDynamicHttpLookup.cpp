/*
 * Answers a partner's request to look up an HTTP, FTP, HTTPS, Gopher or other protocol access, and
 * writes a log record when the command asks for one. handleRequest drives the steps in a fixed
 * order: read the fields, ask the policy agent, settle the user name and the disposition, write
 * the reply, log. The steps hand their results on through members, not arguments, so one object
 * can serve only one request at a time, and whatever a request does not set must be reset before
 * the next. Refusals travel as status codes and get a reply without a body; exceptions are
 * reported where they occur and passed on.
 */
#include "KxDALTDynamicHttpLookup.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "Clock.h"
#include "KxApplication.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTHttpLookup.h"
#include "KxDisposition.h"
#include "KxDnsCache.h"
#include "KxDynamicLogRequest.h"
#include "KxException.h"
#include "KxLogAgent.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"
#include "KxProtocolResult.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxUTF8String.h"
#include "KxUserMap.h"

namespace kxdaltdynamichttplookup {
constexpr std::uint32_t kProtocolErrorEvent = 0x10010001;
constexpr unsigned kComponent = 0x1518000;
constexpr int kSeverityOverride = 2;

// Throws when there is no agent, so callers can use the result without a check. Nothing in
// handleRequest catches this exception; it reaches the caller.
KxPolicyAgent& Policy() {
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxDALTDynamicHttpLookup: no policy agent");
  return *agent;
}

// The twelve dispositions that have a real-time form.
bool HasRealTimeForm(std::uint16_t code) {
  // DetermineProperDisposition asks this before it adds the conversion value. A code outside the
  // list has no counterpart at that distance, so adding the value would give an unrelated number.
  switch (code) {
    case KxDisposition::CATEGORY_BLOCKED:
    case KxDisposition::CATEGORY_NOT_BLOCKED:
    case KxDisposition::PASSWORD_OVERRIDER_NOT_BLOCKED:
    case KxDisposition::CONTINUE_USER_NOT_BLOCKED:
    case KxDisposition::QUOTA_USER_NOT_BLOCKED:
    case KxDisposition::NETWORK_BANDWIDTH_BLOCKED:
    case KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED:
    case KxDisposition::FILE_TYPE_BLOCKED:
    case KxDisposition::FILE_TYPE_NOT_BLOCKED:
    case KxDisposition::CONTINUE_USER_BLOCKED:
    case KxDisposition::QUOTA_USER_BLOCKED:
    case KxDisposition::SECURITY_OVERRIDE_BLOCKED:
      return true;
    default:
      return false;
  }
}

// The attribute bits 1 and 2 as the decision has them; others kept.
void TakeAttributes(KxDALTUrlAttributes& attributes, const KxDisposition& disp) {
  attributes.setRecommendRealTimeContentScanning(disp.GetRecommendRealTimeContentScan());
  attributes.setTrueFileTypeScanning(disp.GetTrueFileTypeScanning());
}
}  // namespace kxdaltdynamichttplookup

// The proxy may be null: ReadPortUserHeaders then reports it and goes on without a directory user.
KxDALTDynamicHttpLookup::KxDALTDynamicHttpLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_user(KxWString()), m_directoryServiceProxy(proxy) {}

// The trace entry needs m_eventLog and an application object; the diagnostic log gets its text in
// either case.
void KxDALTDynamicHttpLookup::ReportError(const std::string& eventText, const std::string& logText) {
  if (m_eventLog) {
    if (KxApplication* app = KxApplication::Itself()) app->Trace(eventText, __FILE__, __LINE__);
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, logText);
}

// Like ReportError, with an entry in the application's event log as well. Used for malformed
// requests and unexpected exceptions.
void KxDALTDynamicHttpLookup::ReportEvent(const std::string& eventText, const std::string& logText) {
  if (m_eventLog) {
    if (KxApplication* app = KxApplication::Itself()) {
      app->Trace(eventText, __FILE__, __LINE__);
      app->Log(kxdaltdynamichttplookup::kProtocolErrorEvent, kxdaltdynamichttplookup::kComponent, __FILE__,
               __LINE__, kxdaltdynamichttplookup::kSeverityOverride)
          << eventText << std::ends;
    }
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, logText);
}

// The order of the steps matters. The disposition must be final before the reply and the log
// record are made, since both carry it. The user name is settled before ManagedCachedUserName
// stores it, and m_username is tested before ReplyUserName overwrites it.
int KxDALTDynamicHttpLookup::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  // One partner's reason, file-type code and cloud application must not
  // reach the next request's reply or log record.
  m_categoryReason = 0;
  m_blockedByTFTCode = 0;
  m_cloudAppData = KxExtendedCloudApplicationLog();

  int status = ReadRequest(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTDynamicHttpLookup::handleRequest: error reading request",
                "KxDALTDynamicHttpLookup::handleRequest: error reading request: " + std::to_string(status));
    // The reply to a refused request is a header with the status and a body length of 0.
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  status = Lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTDynamicHttpLookup::handleRequest: error in lookup",
                "KxDALTDynamicHttpLookup::handleRequest: error in lookup: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  // A user the lookup found is the one the user map keeps; the reply makes
  // its own UTF-8 form of the name (ReplyUserName).
  if (m_username.empty() && !m_user.getPath().empty()) m_usernameI18n.Assign(m_user.getPath());
  // Has to follow the assignment above: it stores m_usernameI18n, which is either the name from
  // the request or the one the lookup found.
  ManagedCachedUserName();
  DetermineProperDisposition();
  status = WriteResponse(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTDynamicHttpLookup::handleRequest: error writing response",
                "KxDALTDynamicHttpLookup::handleRequest: error writing response: " + std::to_string(status));
  }
  // Logging comes after the reply, so the partner does not wait for it. If writing the reply
  // throws, no record is made.
  if (header.getCommand() == KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID) LogRequest();
  return status;
}

// ---- reading ----

void KxDALTDynamicHttpLookup::ReadText(KxBStream& stream, std::string& text, std::size_t length) {
  // With padding in force, an odd-length text is followed by one extra byte that must be consumed
  // too, or the next length word would be read one byte early. m_padded is set by ReadRequest,
  // which therefore has to run first.
  KxDALTBody::ReadText(stream, text, length, m_padded);
}

// Reports what goes wrong while reading and throws it on unchanged; a status returned by `read`
// passes through. The order of the handlers counts: HandOff comes first so that it is not reported
// as a failure, and the stream exception comes before the general one, which would also make an
// event log entry.
int KxDALTDynamicHttpLookup::ReadGuarded(const std::function<int()>& read) {
  try {
    return read();
  } catch (const KxOutsideWait::HandOff&) {
    throw;  // no failure: decided where the directory may be waited for
  } catch (const KxStreamException& e) {
    ReportError("StreamException reading DALT header", std::string("StreamException reading DALT header: ") + e.what());
    throw;
  } catch (const std::exception& e) {
    ReportEvent("Generic exception reading DALT header", std::string("Generic exception reading DALT header: ") + e.what());
    throw;
  } catch (...) {
    ReportError(m_unknownReadText, m_unknownReadText);
    throw;
  }
}

int KxDALTDynamicHttpLookup::ReadRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readUrlLookupRequest();
  // Both this flag and m_withCounts depend on the header and steer ReadFields, so they are set
  // before it is called.
  m_padded = header.getVersion() == KxDALTHeader::s_paddingVersion;
  // ReadFields does not fill the flags, the file-type codes or the referrer, yet the lookup and
  // the log record use members of this group. Values left from an earlier request would otherwise
  // take part in this decision.
  m_featureFlags = 0;
  m_tftCodes.clear();
  m_referrerUrl.clear();
  m_bytesSent = m_bytesReceived = m_duration = 0;
  m_withCounts = header.getCommand() == KxDALTHeader::DYNAMIC_HTTP_LOOKUP_AND_LOG_ID;
  return ReadGuarded([&] { return ReadFields(stream); });
}

// Reads in wire order. Each field starts where the one before it ended, so the calls cannot be
// swapped, and a refused length ends the reading at once.
int KxDALTDynamicHttpLookup::ReadFields(KxBStream& stream) {
  std::uint16_t reserved = 0;
  std::uint32_t source = 0;
  std::uint32_t dest = 0;
  stream >> reserved >> m_protocolID >> source >> dest >> m_siteID;
  m_srcAddr.SetIpAddress(source);
  m_destAddr.SetIpAddress(dest);
  int status = ReadMethodVersionUrl(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  status = ReadPortUserHeaders(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  // The counts lie between the headers and the categories. Reading them for a command that lacks
  // them would swallow the category count; leaving them out for one that has them would take the
  // first half of the bytes sent as that count.
  if (m_withCounts) stream >> m_bytesSent >> m_bytesReceived >> m_duration;
  ReadCategories(stream);
  return KxDALTHeader::DALT_NO_ERROR;
}

// Reports a refused length and returns `status`, so a caller can refuse in one statement.
// MAX_FIELD_LENGTH affects only the wording here, not the outcome.
int KxDALTDynamicHttpLookup::RefuseLength(std::size_t length, const char* what, int status) {
  const std::string len = std::to_string(length);
  const std::string text = length <= MAX_FIELD_LENGTH
                               ? std::string("Invalid HTTP ") + what + " Length: length = " + len
                               : std::string("Invalid HTTP ") + what +
                                     " Length - greater than MAX_FIELD_LENGTH: length = " + len;
  ReportEvent(text + ".", text);
  return status;
}

int KxDALTDynamicHttpLookup::ReadMethodVersionUrl(KxBStream& stream) {
  std::uint16_t length = 0;
  stream >> length;
  // Lengths are checked before the text is read, so an oversized value is not taken into memory.
  // An empty method or version is accepted.
  if (length > MAX_HTTP_METHOD_LENGTH) return RefuseLength(length, "Method", KxDALTHeader::INVALID_METHOD_LEN);
  ReadText(stream, m_method, length);
  stream >> length;
  if (length > MAX_HTTP_VERSION_LENGTH) return RefuseLength(length, "Version", KxDALTHeader::INVALID_VERSION_LEN);
  ReadText(stream, m_version, length);
  stream >> length;
  // Unlike the method and the version, the URL must not be empty, because the lookup is made on
  // it.
  if (length == 0 || length > s_MAX_URL_LENGTH) {
    ReportError("Invalid URL length", "Invalid URL Length: length = " + std::to_string(length));
    return KxDALTHeader::INVALID_URL_LEN;
  }
  std::string text;
  ReadText(stream, text, length);
  m_url.setUrl(text);
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTDynamicHttpLookup::ReadPortUserHeaders(KxBStream& stream) {
  stream >> m_destPort;
  std::uint16_t length = 0;
  stream >> length;
  if (length > s_MAX_USERNAME_LENGTH) {
    ReportError("Invalid user length", "Invalid user Length: length = " + std::to_string(length));
    return KxDALTHeader::INVALID_USER_LEN;
  }
  // Cleared before the length is looked at, so a request without a user does not inherit the name
  // of the previous one.
  m_usernameI18n.Clear();
  m_username.clear();
  KxWString qualified;
  if (length != 0) {
    std::string text;
    ReadText(stream, text, length);
    m_usernameI18n.Assign(text, "UTF8");
    m_connection->getQualifiedNameForUser();
    if (!m_directoryServiceProxy) {
      ReportError("Failed getting user name - null pointer: m_directoryServiceProxy",
                  "Failed getting user name - null pointer: m_directoryServiceProxy");
    } else {
      // 0 means success. Otherwise the result is a code that goes into the report in hex, and the
      // request continues.
      const int result = QualifyUser(**m_directoryServiceProxy, m_usernameI18n.Wide(), qualified);
      if (result == 0) {
        // After success both forms hold the qualified name. After a failure m_usernameI18n keeps
        // the name as sent and m_username stays empty, which is the state handleRequest tests to
        // see whether a name found by the lookup should replace it.
        m_usernameI18n.Assign(qualified);
        m_usernameI18n.GetString(m_username, "UTF8");
      } else {
        std::ostringstream failed;
        failed << "Failed getting user name (" << std::hex << result << ")";
        ReportError(failed.str(), failed.str());
        // The lookup runs without a directory user; the name as sent stays
        // for the user map.
        qualified.clear();
      }
    }
  }
  // Runs for each request that gets this far: an empty path takes away the user of the request
  // before.
  m_user.setPath(qualified);

  stream >> length;
  m_userAgent.clear();
  if (length != 0) {
    std::string headers;
    ReadText(stream, headers, length);
    // A User-Agent header that is present but empty refuses the whole request. With a header
    // length of 0 this check is not made and the agent stays empty.
    if (!ParseHttpHeaders(headers)) {
      ReportEvent("Empty User Agent field detected", "Empty User Agent field detected");
      return KxDALTHeader::INVALID_REQUEST;
    }
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTDynamicHttpLookup::ReadTftCodes(KxBStream& stream) {
  std::uint16_t count = 0;
  stream >> count;
  m_tftCodes.clear();
  // The count is a 16-bit word, so at most 65535 entries are reserved.
  m_tftCodes.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t code = 0;
    stream >> code;
    m_tftCodes.push_back(code);
  }
}

void KxDALTDynamicHttpLookup::ReadCategories(KxBStream& stream) {
  std::uint16_t count = 0;
  stream >> count;
  m_dynamicallyGeneratedCategories.clear();
  // A count of 0 also fails this test, but then there is nothing to skip and the loop below does
  // not run. In both cases the list stays empty and the lookup goes on without the partner's
  // categories.
  if (count >= 1 && count <= MAX_DYNAMIC_CATEGORIES) {
    for (std::uint16_t i = 0; i < count; ++i) {
      std::uint16_t category = 0;
      stream >> category;
      m_dynamicallyGeneratedCategories.push_back(category);
    }
    return;
  }
  // Too many to use: the entries are passed over, as far as the body goes,
  // so that what follows them is read from its place.
  std::size_t skip = static_cast<std::size_t>(count) * 2;
  char scratch[256];
  while (skip > 0) {
    // Reads in pieces of at most 256 bytes: if 300 entries were too many, their 600 bytes would go
    // in reads of up to 256, 256 and 88. A short read only lowers `skip` by what arrived.
    const ssize_t got = stream.Read(scratch, std::min(skip, sizeof scratch));
    // At the end of the data or on an error `skip` would no longer shrink, and the loop would not
    // end.
    if (got <= 0) break;
    skip -= static_cast<std::size_t>(got);
  }
}

bool KxDALTDynamicHttpLookup::ParseHttpHeaders(const std::string& headers) {
  return KxDALTHttpLookup::ExtractUserAgent(headers, m_userAgent);
}

std::string KxDALTDynamicHttpLookup::Trim(const std::string& text) { return KxDALTHttpLookup::Trim(text); }

// ---- lookups ----

int KxDALTDynamicHttpLookup::Lookup() {
  const KxPolicySetData& data = kxdaltdynamichttplookup::Policy().getData();
  const std::int16_t http = data.GetHTTPProtocolId();
  const std::int16_t ftp = data.GetFTPProtocolId();
  const std::int16_t https = data.GetHTTPSProtocolId();
  const std::int16_t gopher = data.GetGopherProtocolId();
  // Protocol 0 is treated as HTTP. Both are decided on the URL alone, without a protocol lookup.
  if (m_protocolID == 0 || m_protocolID == http) return LookupUrlRequest();
  // LookupTunneledRequest replaces m_protocolID with the one in its result, so the requested value
  // is kept for the test below.
  const std::int16_t asked = m_protocolID;
  LookupTunneledRequest();
  // These three protocols also carry a URL. If the protocol itself is permitted, the URL lookup
  // decides and overwrites the results; if it is blocked, that block stands. An HTTPS request
  // permitted as a protocol can thus still be blocked for its URL. For other protocols the
  // protocol decision is the answer.
  if ((asked == ftp || asked == https || asked == gopher) && m_lookupCode == 0) LookupUrlRequest();
  return KxDALTHeader::DALT_NO_ERROR;
}

// Called at the end of both lookups, so that the role belongs to the user the decision was made
// with. LogRequest reuses the stored role.
void KxDALTDynamicHttpLookup::SetRole() {
  KxRoleAgent* roles = KxRoleAgent::itself();
  if (!roles) throw KxException("KxDALTDynamicHttpLookup: no role agent");
  m_roleId = roles->lookup(m_srcAddr, m_user);
}

int KxDALTDynamicHttpLookup::LookupTunneledRequest() {
  KxProtocolResult result;
  kxdaltdynamichttplookup::Policy().ProtocolLookup(m_protocolID, 80, m_srcAddr, m_destAddr, m_user, m_connection,
                                                   result);
  // 1 marks a decision on the protocol, 0 one on the URL; LogRequest tells the two kinds of record
  // apart by it. The category reason and the file-type code are not set in this method, so they
  // keep the zeros from handleRequest.
  m_lookupResult = 1;
  m_lookupCode = result.m_disp.GetBlockRequest() ? 1 : 0;
  m_loggingCode = result.m_logRequested ? 1 : 0;
  m_protocolID = result.m_protocolID;
  m_disposition = static_cast<std::uint16_t>(result.m_disp.GetLoggingDisposition());
  // Protocol decisions share one category number, as they are not made on a URL category.
  m_category = KxCategoryAgent::s_protocolCatNumber;
  m_message = m_lookupCode == 1 ? KxDALTHttpLookup::s_tunneledMessage : "";
  m_keyword.clear();
  kxdaltdynamichttplookup::TakeAttributes(m_urlAttributes, result.m_disp);
  m_policyName = result.m_disp.GetPolicyDetail();
  SetRole();
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTDynamicHttpLookup::LookupUrlRequest() {
  const int dns = KxQRMSvrIniParameters::getDNSLookup();
  // 1 resolves the host name for each request, 2 only when the request came without a destination
  // address. With other settings the address as sent is used.
  if (dns == 1 || (dns == 2 && m_destAddr.IsAnyAddress())) {
    try {
      const KxInetAddress resolved = KxDnsCache::Itself().GetOneIP(m_url.getHostname(), m_v4Only);
      m_url.setIpAddress(resolved);
      // The log record and later steps then use the resolved address. If the name cannot be
      // resolved, the address as sent stays and the lookup continues.
      m_destAddr = resolved;
    } catch (const std::exception& e) {
      ReportError(std::string("Failed performing DNS  ") + e.what(), std::string("Failed performing DNS  ") + e.what());
    }
  } else {
    m_url.setIpAddress(m_destAddr);
  }

  KxDisposition disp;
  // The policy agent is told only of GET, POST and CONNECT. Anything else counts as GET, and the
  // comparison is exact, so both "HEAD" and "post" do too.
  KxPolicyAgent::Method method = KxPolicyAgent::GET;
  if (m_method == "POST") {
    method = KxPolicyAgent::POST;
  } else if (m_method == "CONNECT") {
    method = KxPolicyAgent::CONNECT;
  }
  disp.SetCloudAppId(m_doCASBLookup ? KxExtendedCloudApplicationLog::s_cloudAppNotChecked
                                    : KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  KxPolicyAgent& agent = kxdaltdynamichttplookup::Policy();
  bool logProtocol = false;
  // The agent can ask for one more try with another user. The result of the second call is not
  // tested, so there is at most one repeat.
  if (agent.lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, m_dynamicallyGeneratedCategories, m_tftCodes,
                   m_referrerUrl, m_connection) == KxPolicyAgent::REDO_WITH_NEW_USER) {
    // A fresh decision: its cloud application is "not checked".
    disp = KxDisposition();
    agent.lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, m_dynamicallyGeneratedCategories, m_tftCodes,
                 m_referrerUrl, m_connection);
  }

  // A negative id names no application. The details are then emptied, not copied from the
  // decision.
  if (disp.GetCloudAppId() < 0) {
    m_cloudAppData.m_appId = KxExtendedCloudApplicationLog::s_cloudAppNotChecked;
    m_cloudAppData.m_appName.clear();
    m_cloudAppData.m_riskLevel = 0;
    m_cloudAppData.m_typeId = 0;
    m_cloudAppData.m_typeName.clear();
  } else {
    m_cloudAppData.m_appId = disp.GetCloudAppId();
    m_cloudAppData.m_appName = disp.GetCloudAppName();
    m_cloudAppData.m_riskLevel = disp.GetCloudAppRiskLevel();
    m_cloudAppData.m_typeId = disp.GetCloudAppTypeId();
    m_cloudAppData.m_typeName = disp.GetCloudAppTypeName();
  }

  const std::uint16_t category = static_cast<std::uint16_t>(disp.GetBlockCategory().getNumber());
  m_lookupCode = disp.GetBlockRequest() ? 1 : 0;
  KxLogAgent* logAgent = KxLogAgent::itself();
  // Without a log agent the partner is told that no logging is wanted.
  m_loggingCode = logAgent && logAgent->LogCategory(category) ? 1 : 0;

  const KxPolicySetData& data = agent.getData();
  const std::int16_t http = data.GetHTTPProtocolId();
  kxdaltdynamichttplookup::TakeAttributes(m_urlAttributes, disp);
  m_lookupResult = 0;
  m_disposition = static_cast<std::uint16_t>(disp.GetLoggingDisposition());
  m_category = category;
  m_keyword = disp.GetKeyword();
  m_policyName = disp.GetPolicyDetail();
  // m_protocolID can be the one LookupTunneledRequest stored. In this branch the category reason
  // and file-type code stay 0, since the reply speaks for the protocol and not for the content. A
  // permitted request takes the other branch whatever its protocol.
  if (m_protocolID != 0 && m_protocolID != http && disp.GetBlockRequest()) {
    // FTP, HTTPS or Gopher blocked on its URL: answered as the protocol's block.
    m_message = KxDALTHttpLookup::s_tunneledMessage;
  } else {
    m_categoryReason = static_cast<std::uint8_t>(disp.GetBlockCategory().getReason());
    m_message = disp.GetResponseData();
    m_blockedByTFTCode = disp.GetBlockedByTFTCode();
  }
  SetRole();
  return KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTDynamicHttpLookup::DetermineProperDisposition() {
  const auto& cats = m_dynamicallyGeneratedCategories;
  // Only a decision that rests on a category the partner supplied counts as real-time. With the
  // supplied categories 5 and 70, a decision on 70 with CATEGORY_BLOCKED (1025) becomes 1025 plus
  // the conversion value; the same decision on 12 stays 1025.
  if (std::find(cats.begin(), cats.end(), m_category) == cats.end()) return;
  if (kxdaltdynamichttplookup::HasRealTimeForm(m_disposition)) {
    m_disposition = static_cast<std::uint16_t>(m_disposition +
                                               KxDisposition::s_DISPOSITION_TO_REALTIME_DISPOSITION_CONVERSION_VALUE);
  }
}

// Remembers which user is at the source address. Does nothing when the setting is off or no name
// is known. A KxException from the map is reported and goes no further, so the request still gets
// its reply.
void KxDALTDynamicHttpLookup::ManagedCachedUserName() {
  if (!KxQRMSvrIniParameters::getCacheDALTUsers() || m_usernameI18n.empty()) return;
  try {
    KxUserMap::Itself().Set(m_srcAddr, m_usernameI18n.Wide());
  } catch (const KxException& e) {
    ReportError(std::string("Failed adding entry to the user map: ") + e.what(),
                std::string("Failed adding entry to the user map: ") + e.what());
  }
}

// ---- reply and log ----

const std::string& KxDALTDynamicHttpLookup::ReplyUserName() {
  // Made anew from the directory user, so a name that could not be qualified goes back as an empty
  // text. The reference points to the member and shows the new value after the next call.
  m_username = makeString(m_user.getPath());
  return m_username;
}

int KxDALTDynamicHttpLookup::WriteResponse(KxBStream& stream, KxDALTHeader& header) {
  // The body is built in memory first: the header must state its length, and an exception while
  // building leaves the stream without half a reply.
  std::string body;
  body.reserve(256 + m_message.size() + m_keyword.size());
  try {
    // Partners read these fields by position, so the order is part of the protocol; the "169
    // response" row of the decoder tests holds the same sequence.
    AppendWord(body, m_lookupCode);
    AppendWord(body, m_lookupResult);
    AppendWord(body, m_loggingCode);
    AppendWord(body, static_cast<std::uint16_t>(m_protocolID));
    AppendWord(body, m_urlAttributes.GetAllDALTUrlAttributes());
    AppendWord(body, m_disposition);
    AppendWord(body, m_category);
    AppendText(body, m_message, m_padded);
    AppendText(body, m_keyword, m_padded);
    AppendText(body, ReplyUserName(), m_padded);
    AppendLong(body, static_cast<std::uint32_t>(kstr::Clock::Time()));
  } catch (const std::exception& e) {
    ReportError(std::string("KxDALTDynamicHttpLookup::WriteResponse: exception writing data to string stream  ") +
                    e.what(),
                std::string("KxDALTDynamicHttpLookup::WriteResponse: exception writing data to string stream  ") +
                    e.what());
    // Nothing has been written to the stream at this point.
    throw;
  }
  // A reply too long for the length field has had its error reply.
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  return KxDALTHeader::DALT_NO_ERROR;
}

// Close to the WriteResponse body but not interchangeable with it: the file-type code takes the
// place of the category after the disposition, the role precedes the user name, and the category,
// its reason and the policy name follow it. Texts are written without padding.
void KxDALTDynamicHttpLookup::AppendVersion6Fields(std::string& body) {
  AppendWord(body, m_lookupCode);
  AppendWord(body, m_lookupResult);
  AppendWord(body, m_loggingCode);
  AppendWord(body, static_cast<std::uint16_t>(m_protocolID));
  AppendWord(body, m_urlAttributes.GetAllDALTUrlAttributes());
  AppendWord(body, m_disposition);
  AppendWord(body, m_blockedByTFTCode);
  AppendText(body, m_message, false);
  AppendText(body, m_keyword, false);
  AppendLong(body, m_roleId);
  AppendText(body, ReplyUserName(), false);
  AppendWord(body, m_category);
  // A single byte, not a word, so a reader must not assume that the fields after it start at even
  // offsets.
  body += static_cast<char>(m_categoryReason);
  AppendText(body, m_policyName, false);
  AppendLong(body, static_cast<std::uint32_t>(kstr::Clock::Time()));
}

void KxDALTDynamicHttpLookup::LogRequest() {
  KxDynamicLogRequest request;
  request.setSourceAddress(m_srcAddr);
  request.setDestAddress(m_destAddr);
  // The server named in the record is the one at the other end of the connection, given without a
  // port.
  request.setSrcServerAddress(KxInetAddress(m_connection->getAddress(), 0));
  request.setTime(kstr::Clock::Time());
  // The value DetermineProperDisposition left, so the record and the reply agree.
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(m_disposition));
  request.setUrl(m_url.getEscapedUrl());
  const KxPolicySetData& data = kxdaltdynamichttplookup::Policy().getData();
  const bool http = m_protocolID == data.GetHTTPProtocolId();
  // HTTP is logged with port 0 and without a protocol name; other protocols get the port from the
  // request and their name from the policy data.
  request.SetPort(http ? 0 : m_destPort);
  request.SetProtocolID(static_cast<std::uint16_t>(m_protocolID));
  if (!http) request.SetProtocol(data.GetProtocolName(m_protocolID));
  request.m_method = m_method;
  // Keeps the low 16 bits: 0x12345 is logged as 0x2345.
  request.m_siteId = m_siteID & 0xFFFFu;
  request.setCategory(m_category);
  request.m_categoryReason = m_categoryReason;
  request.m_networkDirection = KxDynamicLogRequest::eInbound;
  request.m_bytesSent64 = m_bytesSent;
  request.m_bytesReceived64 = m_bytesReceived;
  // The request gives seconds and the record wants milliseconds, so 30 becomes 30000.
  request.m_durationMilliSeconds = m_duration * 1000u;
  request.m_TFTCode = static_cast<std::int16_t>(m_blockedByTFTCode);
  request.m_fileName = m_url.getFilename();
  // The role the lookup found: neither the address nor the user has
  // changed since.
  request.SetRole(m_roleId);
  request.setUsername(makeString(m_user.getPath()));
  request.setKeyword(m_keyword);
  request.setResponseCode(m_lookupCode);
  // True only if the protocol lookup had the last word. An FTP request that went on to the URL
  // lookup is logged as a URL request.
  request.setIsProtoLogReq(m_lookupResult == 1);
  request.setIsEnhancedLogReq(false);
  request.m_policyName = m_policyName;
  request.m_refererUrl = m_referrerUrl;
  request.m_cloudAppData = m_cloudAppData;
  // Called whether or not there is a log agent to take the record.
  m_connection->logRequest();
  if (KxLogAgent* agent = KxLogAgent::itself()) agent->log(request);
}
