/*
 * Answers a URL lookup in the cache form: lookup clears the cache code and time after a successful
 * base lookup, and writeResponse then picks the code from the disposition. The clearing matters
 * because the fields outlive a request and the switch's default case leaves the code as it stands.
 */
#include "KxDALTUrlLookupCache.h"

#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxQRMSvrIniParameters.h"

int KxDALTUrlLookupCache::lookup() {
  const int status = KxDALTUrlLookup::lookup();
  if (status == KxDALTHeader::DALT_NO_ERROR) {
    m_cacheCode = KX_CACHE_ENTRY_TYPE_NONE;
    m_cacheTTL = 0;
  }
  return status;
}

int KxDALTUrlLookupCache::writeResponse(KxBStream& stream, KxDALTHeader& header) {
  m_connection->writeUrlLookupCacheResponse();
  if (m_padded) return KxDALTHeader::INVALID_REQUEST;
  if (KxQRMSvrIniParameters::getPIXCache() || KxQRMSvrIniParameters::getPIXCacheMore()) {
    // Disposition 2 gives code 1, 4 gives 2 and 0 gives 3; a block such as 0x0401 matches no case
    // and keeps 0.
    switch (m_disposition) {
      case 2:
        m_cacheCode = KX_CACHE_ENTRY_TYPE_SITE;
        break;
      case 4:
        m_cacheCode = KX_CACHE_ENTRY_TYPE_SITE_USR;
        break;
      case 0:
        m_cacheCode = KX_CACHE_ENTRY_TYPE_FULL_URL;
        break;
      default:
        break;
    }
  }
  std::string body;
  // 22 bytes are nine words plus the length words of the two texts.
  body.reserve(22 + m_blockMessage.size() + m_keyword.size());
  AppendWord(body, static_cast<std::uint16_t>(m_lookupCode));
  AppendWord(body, m_disposition);
  AppendWord(body, m_category);
  AppendText(body, m_blockMessage, false);
  AppendText(body, m_keyword, false);
  AppendWord(body, static_cast<std::uint16_t>(m_cacheCommand));
  AppendWord(body, static_cast<std::uint16_t>(m_cacheCode));
  AppendWord(body, 0);
  AppendWord(body, m_urlMatchLength);
  AppendWord(body, 0);
  AppendWord(body, static_cast<std::uint16_t>(m_cacheTTL));
  // A reply too long for the length field has had its error reply.
  KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  return KxDALTHeader::DALT_NO_ERROR;
}
