/*
 * Decodes a traced lookup response with a category number, a message and a keyword, and prints
 * these for the trace. The constructor also records where it stopped, so a derived class can go on
 * decoding from there.
 */
#include "KxURLLookupResponseEx.h"

#include "KxDALTReader.h"

KxURLLookupResponseEx::KxURLLookupResponseEx(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_lookupCode = r.u16();
  m_lookupDescCode = r.u16();
  m_catNumber = r.u16();
  m_messageString = r.text();
  m_messageLength = static_cast<std::uint16_t>(m_messageString.size());
  m_keywordString = r.text();
  m_keywordLength = static_cast<std::uint16_t>(m_keywordString.size());
  // Must follow the last read: the text fields vary in length, so the end is known only now.
  m_parsedTo = r.position();
  m_direction = kResponse;
}

KxURLLookupResponseEx::~KxURLLookupResponseEx() = default;

void KxURLLookupResponseEx::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  text += "\nLookup Code = " + Name(lookupMap, m_lookupCode) + "\n";
  text += "Lookup Desc Code = " + Name(dispMap, m_lookupDescCode) + "\n";
  text += "Category Number = " + std::to_string(m_catNumber) + "\n";
  text += "Lookup Message = " + Text(m_messageString) + "\n";
  text += "Keyword = " + Text(m_keywordString) + "\n";
}
