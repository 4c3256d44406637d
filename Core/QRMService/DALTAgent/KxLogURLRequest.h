#ifndef KXLOGURLREQUEST_H
#define KXLOGURLREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of type 132 (URL log). In a version-0x0400 request an odd-length
// URL or user name is followed by a pad byte, which is skipped as the
// server's log handler does.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxLogURLRequest : public KxDALTMessage {
 public:
  KxLogURLRequest(const char* buffer, unsigned long size);
  ~KxLogURLRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint32_t m_time = 0;
  std::uint16_t m_serviceType = 0;
  std::uint16_t m_reserved1 = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupDescCode = 0;
  std::uint16_t m_catNumber = 0;
  std::uint16_t m_reserved2 = 0;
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
