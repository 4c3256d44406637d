/*
 * Serves the oldest lookup in a single pass: it checks the length, reads the fields into the
 * inherited members, runs the lookup, writes the reply and then queues the log request from those
 * same members.
 */
#include "KxDALTUrlLookupOld.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxLogRequest.h"
#include "KxQRMSvrIniParameters.h"

int KxDALTUrlLookupOld::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readUrlLookupOldRequest();
  // Fields survive between requests, and this form carries no user name, so an earlier one must
  // not reach the lookup or the log.
  m_padded = false;
  m_username.clear();
  const std::size_t bodyLength = header.getRequestBodyLength();
  if (bodyLength < 16) {
    header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
    return KxDALTHeader::INVALID_REQUEST;
  }
  std::uint16_t reserved = 0;
  std::uint32_t source = 0;
  std::uint32_t dest = 0;
  std::uint16_t length = 0;
  stream >> m_serviceType >> reserved >> source >> dest >> reserved >> length;
  // The fixed part is 2+2+4+4+2+2 = 16 bytes, so a 9-byte URL needs exactly 25; a trailing pad
  // byte is refused.
  if (bodyLength != 16u + length) {
    header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
    return KxDALTHeader::INVALID_REQUEST;
  }
  std::string url;
  stream.ReadString(url, length);
  setUrl(url);
  m_srcAddr.SetIpAddress(source);
  m_destAddr.SetIpAddress(dest);

  lookup();

  m_connection->writeUrlLookupOldResponse();
  std::string body;
  body.reserve(8 + m_blockMessage.size());
  // A block with code 1 and disposition 0x0401 starts 00 01 04 01 here, but 00 01 00 01 in the
  // other branch.
  if (KxQRMSvrIniParameters::getPIXCache() || KxQRMSvrIniParameters::getPIXCacheMore()) {
    AppendWord(body, static_cast<std::uint16_t>(m_lookupCode));
    AppendWord(body, m_disposition);
  } else {
    const bool blocked = m_lookupCode == DALT_URL_BLOCKED || m_lookupCode == DALT_SITE_BLOCKED ||
                         m_lookupCode == DALT_USR_BLOCKED;
    AppendWord(body, blocked ? 1 : 0);
    AppendWord(body, static_cast<std::uint16_t>(m_lookupCode));
  }
  AppendWord(body, 0);
  AppendText(body, m_blockMessage, false);
  const int status = KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);

  KxLogRequest request;
  FillLogRequest(request);
  QueueLog(request);
  return status;
}
