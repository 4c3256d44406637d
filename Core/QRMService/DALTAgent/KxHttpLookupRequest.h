#ifndef KXHTTPLOOKUPREQUEST_H
#define KXHTTPLOOKUPREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTHttpRequest.h"

// Trace decoder of the Request of types 162 and 163 (HTTP lookup).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxHttpLookupRequest : public KxDALTHttpRequest {
 public:
  KxHttpLookupRequest(const char* buffer, unsigned long size);
  ~KxHttpLookupRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::string m_username;
  std::string m_httpHeaders;
};

#endif
