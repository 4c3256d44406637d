/*
 * Tests the keyword for ASCII and converts text fields between UTF-8 and wide strings.
 */
#include "KxLogRequest.h"

#include "KxIString.h"

bool KxLogRequest::isKeyWordAscii() const {
  // Unsigned matters: as a signed char, byte C3 would be negative and pass as ASCII.
  for (unsigned char c : m_keyword) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string KxLogRequest::GetProtocolUTF8() const {
  std::string utf8;
  if (!m_protocol.empty()) KxIString::WideToUTF8(m_protocol, utf8);
  return utf8;
}

void KxLogRequest::SetProtocol(const std::string& utf8) { KxIString::UTF8ToWide(std::string_view(utf8), m_protocol); }

void KxLogRequest::SetApplType(const std::string& utf8) { KxIString::UTF8ToWide(std::string_view(utf8), m_applType); }
