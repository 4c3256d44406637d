/*
 * Extends the base response with six 16-bit words: the base constructor decodes the common part,
 * this one the rest, and presentBody prints in the same order.
 */
#include "KxURLLookupResponseForCacheEx.h"

#include "KxDALTReader.h"

KxURLLookupResponseForCacheEx::KxURLLookupResponseForCacheEx(const char* buffer, unsigned long size)
    : KxURLLookupResponseEx(buffer, size) {
  // The base constructor has already set m_parsedTo, so a second reader over the same buffer
  // starts right behind the keyword.
  KxDALTReader r(buffer, size, m_parsedTo);
  m_cacheCommand = r.u16();
  m_cacheEntryType = r.u16();
  m_reserved1 = r.u16();
  m_substringLength = r.u16();
  m_reserved2 = r.u16();
  m_cacheTime = r.u16();
}

KxURLLookupResponseForCacheEx::~KxURLLookupResponseForCacheEx() = default;

void KxURLLookupResponseForCacheEx::presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const {
  KxURLLookupResponseEx::presentBody(text, dispMap, lookupMap);
  text += "Cache Command = " + std::to_string(m_cacheCommand) + "\n";
  text += "Cache Entry Type = " + std::to_string(m_cacheEntryType) + "\n";
  text += "Cache Time = " + std::to_string(m_cacheTime) + "\n";
  text += "\n";
}
