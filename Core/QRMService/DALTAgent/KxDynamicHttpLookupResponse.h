#ifndef KXDYNAMICHTTPLOOKUPRESPONSE_H
#define KXDYNAMICHTTPLOOKUPRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of types 168 and 169.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxDynamicHttpLookupResponse : public KxDALTMessage {
 public:
  KxDynamicHttpLookupResponse(const char* buffer, unsigned long size);
  ~KxDynamicHttpLookupResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupResult = 0;
  std::uint16_t m_loggingCode = 0;
  std::int16_t m_protocolID = 0;
  std::uint16_t m_attributes = 0;
  std::uint16_t m_disposition = 0;
  std::uint16_t m_category = 0;
  std::string m_blockMessage;
  std::string m_keyword;
  std::string m_username;
  std::uint32_t m_lookupTime = 0;
};

#endif
