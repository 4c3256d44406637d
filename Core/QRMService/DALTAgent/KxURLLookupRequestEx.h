#ifndef KXURLLOOKUPREQUESTEX_H
#define KXURLLOOKUPREQUESTEX_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of types 131, 137, 138 and 139 (URL lookup with user name).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxURLLookupRequestEx : public KxDALTMessage {
 public:
  KxURLLookupRequestEx(const char* buffer, unsigned long size);
  ~KxURLLookupRequestEx() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_serviceType = 0;
  std::uint16_t m_reserved = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_URLLength = 0;
  std::string m_URL;
  std::uint16_t m_usernameLength = 0;
  std::string m_username;
};

#endif
