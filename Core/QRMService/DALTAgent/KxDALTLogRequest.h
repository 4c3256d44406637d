#ifndef KXDALTLOGREQUEST_H
#define KXDALTLOGREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

class KxDALTReader;

// What the URL log and extended log requests end with: three counters, then
// URL, user name and keyword. In a version-0x0400 request an odd-length URL
// or user name is followed by a pad byte, which is skipped as the server's
// log handlers do; the keyword's pad lies past the last field.
class KxDALTLogRequest : public KxDALTMessage {
 public:
  ~KxDALTLogRequest() override;

 protected:
  KxDALTLogRequest(const char* buffer, unsigned long size);
  void ReadTail(KxDALTReader& reader);
  // "Bytes Sent = " ... "Keyword = " ..., each line ended.
  void PresentTail(std::string& text) const;

  std::uint32_t m_bytesSent = 0;
  std::uint32_t m_bytes = 0;
  std::uint32_t m_duration = 0;
  std::uint16_t m_URLLength = 0;
  std::string m_URL;
  std::uint16_t m_usernameLength = 0;
  std::string m_username;
  std::uint16_t m_keywordLength = 0;
  std::string m_keyword;
};

#endif
