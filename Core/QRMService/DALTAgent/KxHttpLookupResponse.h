#ifndef KXHTTPLOOKUPRESPONSE_H
#define KXHTTPLOOKUPRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of types 162 and 163.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxHttpLookupResponse : public KxDALTMessage {
 public:
  KxHttpLookupResponse(const char* buffer, unsigned long size);
  ~KxHttpLookupResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupType = 0;
  std::uint16_t m_loggingCode = 0;
  std::uint16_t m_protocolCacheTTL = 0;
  std::uint16_t m_urlCacheCommand = 0;
  std::uint16_t m_urlCacheType = 0;
  std::uint16_t m_urlCacheTTL = 0;
  std::uint16_t m_protocolID = 0;
  std::uint16_t m_reserved = 0;
  std::uint16_t m_disposition = 0;
  std::uint16_t m_category = 0;
  std::string m_blockMessage;
  std::string m_keyword;
};

#endif
