#ifndef KXHTTPLOOKUPREQUEST_H
#define KXHTTPLOOKUPREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of types 162 and 163 (HTTP lookup).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxHttpLookupRequest : public KxDALTMessage {
 public:
  KxHttpLookupRequest(const char* buffer, unsigned long size);
  ~KxHttpLookupRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint32_t m_reserved = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint32_t m_siteID = 0;
  std::string m_method;
  std::string m_version;  // the HTTP version text
  std::string m_url;
  std::string m_username;
  std::string m_httpHeaders;
};

#endif
