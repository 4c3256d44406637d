/*
 * Turns the bytes of a type 172 request into the members the inherited lookup works on, and those
 * members back into a reply. ReadRequest parses under ReadGuarded, Lookup adds logging to the base
 * decision, and WriteResponse collects the whole body in a string before KxDALTBody sends it.
 * Fields carry no tags on the wire, so the order of the reads is the format itself.
 */
#include "KxDALTDynamicHttpLookupV6.h"

#include <exception>
#include <string>

#include "KxApplication.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTRequest.h"

KxDALTDynamicHttpLookupV6::KxDALTDynamicHttpLookupV6(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : KxDALTDynamicHttpLookup(proxy) {
  m_v4Only = false;
}

int KxDALTDynamicHttpLookupV6::Lookup() {
  const int status = KxDALTDynamicHttpLookup::Lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  if ((m_featureFlags & LOG) != 0 && m_loggingCode == 1) LogRequest();
  return status;
}

int KxDALTDynamicHttpLookupV6::ReadRequest(KxBStream& stream, KxDALTHeader&) {
  m_connection->readUrlLookupRequest();
  m_padded = false;
  m_siteID = 0;
  m_bytesSent = m_bytesReceived = m_duration = 0;
  return ReadGuarded([&] { return ReadFields(stream); });
}

int KxDALTDynamicHttpLookupV6::ReadFields(KxBStream& stream) {
  std::uint16_t reserved = 0;
  stream >> reserved >> m_featureFlags >> m_protocolID;
  KxDALTRequest::RecieveIpAddress(stream, m_srcAddr);
  KxDALTRequest::RecieveIpAddress(stream, m_destAddr);
  int status = ReadMethodVersionUrl(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  status = ReadPortUserHeaders(stream);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  ReadTftCodes(stream);
  ReadCategories(stream);
  // Cleared before the flag is tested, because the object outlives the request and an earlier
  // referrer would otherwise reach this lookup.
  m_referrerUrl.clear();
  if ((m_featureFlags & REFERRER_EXTENSION) != 0) {
    std::uint16_t kind = 0;
    stream >> kind;
    // For another kind the referrer stays empty and whatever follows the kind word is left unread.
    if (kind == 2) {
      std::uint16_t ignored = 0;
      std::uint16_t length = 0;
      stream >> ignored >> length;
      if (length > 0) stream.ReadString(m_referrerUrl, length);
    }
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTDynamicHttpLookupV6::WriteResponse(KxBStream& stream, KxDALTHeader& header) {
  std::string body;
  body.reserve(256 + m_message.size() + m_keyword.size());
  try {
    AppendVersion6Fields(body);
  } catch (const std::exception& e) {
    const std::string text =
        std::string("KxDALTDynamicHttpLookupV6::WriteResponse: exception writing data to string stream  ") + e.what();
    ReportError(text, text);
    // Rethrown so that a half-built body is not sent as a reply.
    throw;
  }
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  return KxDALTHeader::DALT_NO_ERROR;
}
