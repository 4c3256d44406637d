/*
 * Decodes a traced dynamic HTTP lookup response: the constructor reads the fields in message
 * order, and presentBody prints them in that same order. The lookup code and the disposition are
 * shown through the name maps the caller passes in, the rest as plain numbers or text.
 */
#include "KxDynamicHttpLookupResponse.h"

#include "KxDALTReader.h"

KxDynamicHttpLookupResponse::KxDynamicHttpLookupResponse(const char* buffer, unsigned long size)
    : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  // Seven 16-bit values, 14 bytes in all, come before the first text.
  m_lookupCode = r.u16();
  m_lookupResult = r.u16();
  m_loggingCode = r.u16();
  // The 16 bits are taken as signed, so 0xFFFF is printed as -1.
  m_protocolID = static_cast<std::int16_t>(r.u16());
  m_attributes = r.u16();
  m_disposition = r.u16();
  m_category = r.u16();
  m_blockMessage = r.text();
  m_keyword = r.text();
  m_username = r.text();
  m_lookupTime = r.u32();
  m_direction = kResponse;
}

KxDynamicHttpLookupResponse::~KxDynamicHttpLookupResponse() = default;

void KxDynamicHttpLookupResponse::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  // The lookup code goes with lookupMap and the disposition with dispMap; both maps have the same
  // type, so the compiler would not notice a swap.
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode) + "\n";
  text += "Lookup Result Type = " + std::to_string(m_lookupResult) + "\n";
  text += "Logging Code= " + std::to_string(m_loggingCode) + "\n";
  text += "Protocol ID = " + std::to_string(m_protocolID) + "\n";
  text += "URL Attributes = " + std::to_string(m_attributes) + "\n";
  text += "Lookup Desc Code = " + Name(dispMap, m_disposition) + "\n";
  text += "Category Number = " + std::to_string(m_category) + "\n";
  text += "Block Message = " + Text(m_blockMessage) + "\n";
  text += "Keyword = " + Text(m_keyword) + "\n";
  text += "User Name = " + Text(m_username) + "\n";
  text += "Lookup Time = " + std::to_string(m_lookupTime) + "\n";
  text += "\n";
}
