/*
 * Decodes a traced HTTP lookup response: the constructor reads eleven 16-bit fields and two texts,
 * and presentBody prints a selection of them.
 */
#include "KxHttpLookupResponse.h"

#include "KxDALTReader.h"

KxHttpLookupResponse::KxHttpLookupResponse(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  // Fields that are not printed must be read too, since each read moves the reader on. Without the
  // reserved one, the disposition would be taken from 2 bytes too early.
  m_lookupCode = r.u16();
  m_lookupType = r.u16();
  m_loggingCode = r.u16();
  m_protocolCacheTTL = r.u16();
  m_urlCacheCommand = r.u16();
  m_urlCacheType = r.u16();
  m_urlCacheTTL = r.u16();
  m_protocolID = r.u16();
  m_reserved = r.u16();
  m_disposition = r.u16();
  m_category = r.u16();
  m_blockMessage = r.text();
  m_keyword = r.text();
  m_direction = kResponse;
}

KxHttpLookupResponse::~KxHttpLookupResponse() = default;

void KxHttpLookupResponse::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode) + "\n";
  text += "Lookup Desc Code = " + Name(dispMap, m_disposition) + "\n";
  text += "Category Number = " + std::to_string(m_category) + "\n";
  text += "Protocol ID = " + std::to_string(m_protocolID) + "\n";
  // Printed ahead of the block message, the reverse of the order in which they are read.
  text += "Keyword = " + Text(m_keyword) + "\n";
  text += "Block Message = " + Text(m_blockMessage) + "\n";
}
