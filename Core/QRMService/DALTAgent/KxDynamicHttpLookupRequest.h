#ifndef KXDYNAMICHTTPLOOKUPREQUEST_H
#define KXDYNAMICHTTPLOOKUPREQUEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDALTHttpRequest.h"

// Trace decoder of the Request of types 168 and 169 (dynamic HTTP lookup); 168 also carries the
// traffic counters.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxDynamicHttpLookupRequest : public KxDALTHttpRequest {
 public:
  KxDynamicHttpLookupRequest(const char* buffer, unsigned long size);
  ~KxDynamicHttpLookupRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_destPort = 0;
  std::string m_username;
  std::string m_httpHeaders;
  std::uint32_t m_bytesSent = 0;
  std::uint32_t m_bytesReceived = 0;
  std::uint32_t m_duration = 0;
  std::vector<std::uint16_t> m_dynamicallyGeneratedCategories;
};

#endif
