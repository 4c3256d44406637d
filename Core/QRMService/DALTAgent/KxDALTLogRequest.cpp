/*
 * Decodes and prints the closing fields that the log requests share: ReadTail fills the members in
 * wire order, and PresentTail formats them. The version must already be in m_version when ReadTail
 * runs, since it decides the padding.
 */
#include "KxDALTLogRequest.h"

#include "KxDALTHeader.h"
#include "KxDALTReader.h"

KxDALTLogRequest::KxDALTLogRequest(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {}

KxDALTLogRequest::~KxDALTLogRequest() = default;

void KxDALTLogRequest::ReadTail(KxDALTReader& r) {
  const bool padded = m_version == KxDALTHeader::s_paddingVersion;
  m_bytesSent = r.u32();
  m_bytes = r.u32();
  m_duration = r.u32();
  m_URL = r.text(padded);
  // The length comes from the decoded text, so a padded 15-byte URL is recorded as 15.
  m_URLLength = static_cast<std::uint16_t>(m_URL.size());
  m_username = r.text(padded);
  m_usernameLength = static_cast<std::uint16_t>(m_username.size());
  m_keyword = r.text();
  m_keywordLength = static_cast<std::uint16_t>(m_keyword.size());
}

void KxDALTLogRequest::PresentTail(std::string& text) const {
  text += "Bytes Sent = " + std::to_string(m_bytesSent) + "\n";
  text += "Bytes = " + std::to_string(m_bytes) + "\n";
  text += "Duration = " + std::to_string(m_duration) + "\n";
  text += "URL = " + Text(m_URL) + "\nUsername = " + Text(m_username) + "\nKeyword = " + Text(m_keyword) + "\n";
}
