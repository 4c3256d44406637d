/*
 * Decides one URL request from an integration partner. handleRequest runs readRequest, lookup and
 * writeResponse in that order, and they pass their data through members: the parsed fields feed
 * the lookup, and the lookup's code, disposition, category and texts feed the response.
 * FillLogRequest reads the same members, so it needs a completed lookup and must run before the
 * next request overwrites them. Read and lookup failures that come back as a status get an error
 * header as the reply, while stream failures are reported and passed on as exceptions.
 */
#include "KxDALTUrlLookup.h"

#include <exception>
#include <vector>

#include "Clock.h"
#include "KxApplication.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDisposition.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxUTF8String.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxThreadScratch.h"
#include "KxSelectiveAuth.h"
#include "KxUserMap.h"

namespace kxdalturllookup {

// Reads one field; a stream failure is reported with `what` and rethrown.
template <class F>
void ReadField(KxDALTUrlLookup& self, void (KxDALTUrlLookup::*report)(const std::string&, const std::string&),
               const char* what, F read) {
  // Only stream exceptions are reported here; any other exception passes through without a report.
  // The rethrow ends readRequest at the field that failed, so no later field is read from a wrong
  // position.
  try {
    read();
  } catch (const KxStreamException&) {
    (self.*report)(what, what);
    throw;
  }
}

}  // namespace kxdalturllookup

KxDALTUrlLookup::KxDALTUrlLookup(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_directoryServiceProxy(proxy), m_user(KxWString()) {}

void KxDALTUrlLookup::ReportError(const std::string& eventText, const std::string& logText) {
  if (KxApplication* app = KxApplication::Itself()) app->Trace(eventText, __FILE__, __LINE__);
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, logText);
}

int KxDALTUrlLookup::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  int status = readRequest(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTUrlLookup::handleRequest: error reading header",
                "KxDALTUrlLookup::handleRequest: error reading header: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    // Nothing is looked up or logged for a request that could not be read, and the caller gets the
    // same status that went into the error header.
    return status;
  }
  status = lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    ReportError("KxDALTUrlLookup::handleRequest: error in lookup",
                "KxDALTUrlLookup::handleRequest: error in lookup: " + std::to_string(status));
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  bool userMapFailed = false;
  // This must follow lookup, which fills m_usernameWide with the qualified name. The test is on
  // m_username, the name as sent, so a request without a user leaves the map alone.
  if (KxQRMSvrIniParameters::getCacheDALTUsers() && !m_username.empty()) {
    try {
      KxUserMap::Itself().Set(m_srcAddr, m_usernameWide);
    } catch (const KxException& e) {
      // A failed map entry does not cost the partner the decision: the response is still written,
      // and the flag only keeps a second report from following this one.
      userMapFailed = true;
      ReportError("KxDALTUrlLookup::handleRequest: error adding entry to user map",
                  std::string("KxDALTUrlLookup::handleRequest: error adding entry to user map: ") + e.what());
    }
  }
  status = writeResponse(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    if (!userMapFailed) {
      ReportError("KxDALTUrlLookup::handleRequest: error writing response",
                  "KxDALTUrlLookup::handleRequest: error writing response: " + std::to_string(status));
    }
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

// Reads the fields in wire order: service type, a reserved word that is dropped, source and
// destination address, URL length and text, user name length and text. The URL is mandatory, the
// user name optional.
int KxDALTUrlLookup::readRequest(KxBStream& stream, KxDALTHeader& header) {
  using kxdalturllookup::ReadField;
  m_connection->readUrlLookupRequest();
  // Set before any text is read, because both ReadText calls and later writeResponse use it to
  // choose the padded form.
  m_padded = header.getVersion() == KxDALTHeader::s_paddingVersion;
  // The early return for a request without a user leaves this member untouched, so a name from the
  // previous request would otherwise be applied to this one.
  m_username.clear();
  std::uint16_t reserved = 0;
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  const auto report = &KxDALTUrlLookup::ReportError;
  ReadField(*this, report, "Exception reading service type", [&] { stream >> m_serviceType; });
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading reserved", [&] { stream >> reserved; });
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading source address", [&] {
    stream >> address;
    m_srcAddr.SetIpAddress(address);
  });
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading dest address", [&] {
    stream >> address;
    m_destAddr.SetIpAddress(address);
  });
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading url length", [&] { stream >> length; });
  // The limit is checked before the text is read, so an oversized length never reaches ReadText. A
  // length equal to s_MAX_URL_LENGTH is still accepted.
  if (length == 0 || length > s_MAX_URL_LENGTH) {
    ReportError("KxDALTUrlLookup::readRequest: exception invalid url length",
                "KxDALTUrlLookup::readRequest: exception invalid url length: " + std::to_string(length));
    return KxDALTHeader::INVALID_REQUEST;
  }
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading url", [&] {
    KxDALTBody::ReadText(stream, m_text, length, m_padded);
    setUrl(m_text);
  });
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading username length",
            [&] { stream >> length; });
  // Zero means that no user was sent, which is valid; lookup then works with an empty user path.
  if (length == 0) return KxDALTHeader::DALT_NO_ERROR;
  if (length > s_MAX_USERNAME_LENGTH) return KxDALTHeader::INVALID_REQUEST;
  ReadField(*this, report, "KxDALTUrlLookup::readRequest: exception reading username", [&] {
    KxDALTBody::ReadText(stream, m_username, length, m_padded);
  });
  return KxDALTHeader::DALT_NO_ERROR;
}

// Settles the destination address, the user and the method, asks the policy agent, and turns the
// disposition into the reply fields. A failed name resolution does not end the request.
int KxDALTUrlLookup::lookup() {
  m_connection->enterLookup();
  const int dns = KxQRMSvrIniParameters::getDNSLookup();
  // Setting 1 resolves the host name for every request; setting 2 does so only when the partner
  // sent the any-address as destination. With other values the address is used as sent.
  if (dns == 1 || (dns == 2 && m_destAddr.IsAnyAddress())) {
    m_connection->dnsLookup();
    KxInetAddress resolved;
    if (KxDnsCache::Itself().TryGetOneIP(m_url.getHostname(), true, resolved)) {
      m_destAddr = resolved;
      m_connection->dnsComplete();
    } else {
      // Decided with the destination the partner sent.
      m_connection->dnsError();
    }
  }
  m_url.setIpAddress(m_destAddr);

  // Per thread: the decision's texts (block response, policy name) keep
  // their storage between requests.
  KxThreadScratch<KxDisposition, struct UrlLookupDisposition> dispScratch;
  KxDisposition& disp = dispScratch.Get();
  // The object still holds the decision of the last request on this thread, so it has to be reset
  // before use.
  disp.Reset();
  if (!m_username.empty()) {
    m_usernameI18n.Assign(m_username, "UTF8");
    m_usernameInput = m_usernameI18n.Wide();
    m_connection->getQualifiedNameForUser();
    m_usernameWide.clear();
    // Without a directory proxy the qualified name stays empty, and the request is decided as if
    // no user had been sent.
    if (m_directoryServiceProxy) QualifyUser(**m_directoryServiceProxy, m_usernameInput, m_usernameWide);
  } else {
    m_usernameWide.clear();
  }
  m_user.setPath(m_usernameWide);

  // CONNECT needs both the setting and a URL service type of 130; all other requests are decided
  // as GET.
  const KxPolicyAgent::Method method =
      KxQRMSvrIniParameters::getBlockHTTPSasCONNECT() && m_url.getServiceType() == 130 ? KxPolicyAgent::CONNECT
                                                                                        : KxPolicyAgent::GET;
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxDALTUrlLookup::lookup: no policy agent");
  const std::vector<unsigned short> none;
  bool logProtocol = false;
  disp.SetCloudAppId(KxExtendedCloudApplicationLog::s_cloudAppSkipped);
  const int result =
      agent->lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, none, none, std::string(), m_connection);
  // The first attempt may have left values in the disposition, so the second starts from a fresh
  // one, and the cloud application id has to be set again. The second result is not examined,
  // which limits the repeat to one.
  if (result == KxPolicyAgent::REDO_WITH_NEW_USER) {
    disp = KxDisposition();
    disp.SetCloudAppId(KxExtendedCloudApplicationLog::s_cloudAppSkipped);
    agent->lookup(m_url, m_user, m_srcAddr, method, disp, logProtocol, none, none, std::string(), m_connection);
  }

  m_lookupCode = DALT_URL_OK;
  m_loggingDisposition = static_cast<std::uint16_t>(disp.GetLoggingDisposition());
  // Two values are kept from here on. The cache settings below may change m_disposition, which
  // goes to the partner, while m_loggingDisposition keeps the agent's own value for the log. With
  // getPIXCacheMore on, an allowed URL is answered with 2 but logged with the agent's value.
  m_disposition = m_loggingDisposition;
  // The block test comes first, so the cache settings never alter the reply for a blocked URL. If
  // both cache settings are on, getPIXCacheMore wins and the reply carries 2, not 0.
  if (disp.GetBlockRequest()) {
    m_lookupCode = DALT_URL_BLOCKED;
    m_connection->blockUrl();
  } else if (KxQRMSvrIniParameters::getPIXCacheMore()) {
    m_disposition = 2;
  } else if (KxQRMSvrIniParameters::getPIXCache()) {
    m_disposition = 0;
  } else {
    m_connection->allowUrl();
  }
  m_category = static_cast<std::uint16_t>(disp.GetBlockCategory().getNumber());
  m_keyword = disp.GetKeyword();
  m_blockMessage = disp.GetResponseData();
  m_connection->exitLookup();
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTUrlLookup::writeResponse(KxBStream& stream, KxDALTHeader& header) {
  m_connection->writeUrlLookupResponse();
  std::string& body = ReplyBuffer();
  // Room for the three words, the two texts and their framing, so that appending seldom has to
  // grow the buffer.
  body.reserve(256 + m_blockMessage.size() + m_keyword.size());
  // The order is fixed by the protocol: lookup code, disposition, category, then block message and
  // keyword, both padded in the same way as the request.
  AppendWord(body, static_cast<std::uint16_t>(m_lookupCode));
  AppendWord(body, m_disposition);
  AppendWord(body, m_category);
  AppendText(body, m_blockMessage, m_padded);
  AppendText(body, m_keyword, m_padded);
  // A reply too long for the length field has had its error reply.
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  stream.Flush();
  return KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTUrlLookup::FillLogRequest(KxLogRequest& request) const {
  request.setUrl(m_url.getEscapedUrl());
  request.setKeyword(m_keyword);
  request.setUsername(m_username);
  request.setSrcServerAddress(KxInetAddress(m_connection->getAddress(), 0));
  request.setSourceAddress(m_srcAddr);
  request.setDestAddress(m_destAddr);
  request.setCategory(m_category);
  // Takes the logging value, not the m_disposition sent to the partner, which the cache settings
  // may have replaced.
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(m_loggingDisposition));
  // The time is that of filling the record, after the decision, not that of the request's arrival.
  request.setTime(kstr::Clock::Time());
}

void KxDALTUrlLookup::QueueLog(const KxLogRequest& request) {
  m_connection->logRequest();
  // Without a log agent the record is dropped silently; the stage is counted on the connection
  // either way.
  if (KxLogAgent* agent = KxLogAgent::itself()) agent->log(request);
}

// Returns a reference to either `sent` or `path`, so both must outlive the use of the result.
// `path` is written only when the name is replaced.
const std::string& KxDALTUrlLookup::LoggedUserName(const std::string& sent, const KxUser& user, std::string& path) {
  // A search limited to position 0 is a prefix test: "RFUSER12" goes on to the manual
  // authentication check, while "jdoe" or "xRFUSER" is returned as sent.
  if (sent.rfind("RFUSER", 0) != 0) return sent;
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent || !agent->GetSelectiveAuth().GetUseManualAuth()) return sent;
  kstr::AssignUTF8(user.getPath(), path);
  return path;
}
