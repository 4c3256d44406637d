/*
 * Decodes a traced lookup request once, in the constructor, into members that presentBody later
 * prints without going back to the buffer.
 */
#include "KxURLLookupRequestEx.h"

#include "KxDALTReader.h"

KxURLLookupRequestEx::KxURLLookupRequestEx(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_serviceType = r.u16();
  m_reserved = r.u16();
  m_sourceAddress = r.u32();
  m_destAddress = r.u32();
  m_URL = r.text();
  // Taken from the decoded text; the cast keeps the low 16 bits of its size.
  m_URLLength = static_cast<std::uint16_t>(m_URL.size());
  m_username = r.text();
  m_usernameLength = static_cast<std::uint16_t>(m_username.size());
  m_direction = kRequest;
}

KxURLLookupRequestEx::~KxURLLookupRequestEx() = default;

void KxURLLookupRequestEx::presentBody(std::string& text, NameMap&, NameMap&) const {
  // The reserved word and both lengths are decoded but not printed.
  text += "\nService Type = " + std::to_string(m_serviceType) + "\n";
  text += "Source Address = " + Address(m_sourceAddress) + "\n";
  text += "Destination Address = " + Address(m_destAddress) + "\n";
  text += "URL = " + Text(m_URL) + "\n";
  text += "Username = " + Text(m_username) + "\n";
}
