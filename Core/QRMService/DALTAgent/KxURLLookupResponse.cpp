/*
 * Decodes a traced lookup response in the constructor and prints it on demand, turning its two
 * codes into text through name maps the caller supplies.
 */
#include "KxURLLookupResponse.h"

#include "KxDALTReader.h"

KxURLLookupResponse::KxURLLookupResponse(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_lookupCode = r.u16();
  m_lookupDescCode = r.u16();
  m_reserved = r.u16();
  m_messageString = r.text();
  m_messageLength = static_cast<std::uint16_t>(m_messageString.size());
  m_direction = kResponse;
}

KxURLLookupResponse::~KxURLLookupResponse() = default;

void KxURLLookupResponse::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  // The codes use separate maps, lookupMap here and dispMap for the description code; swapping
  // them would look up the wrong names.
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode) + "\n";
  text += "Lookup Desc Code = " + Name(dispMap, m_lookupDescCode) + "\n";
  text += "Lookup Message = " + Text(m_messageString) + "\n";
}
