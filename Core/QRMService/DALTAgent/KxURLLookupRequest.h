#ifndef KXURLLOOKUPREQUEST_H
#define KXURLLOOKUPREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of type 129 (URL lookup).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxURLLookupRequest : public KxDALTMessage {
 public:
  KxURLLookupRequest(const char* buffer, unsigned long size);
  ~KxURLLookupRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_serviceType = 0;
  std::uint16_t m_reserved1 = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_reserved2 = 0;
  std::uint16_t m_URLLength = 0;
  std::string m_URL;
};

#endif
