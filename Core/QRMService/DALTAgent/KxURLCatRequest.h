#ifndef KXURLCATREQUEST_H
#define KXURLCATREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of type 135 (URL category).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxURLCatRequest : public KxDALTMessage {
 public:
  KxURLCatRequest(const char* buffer, unsigned long size);
  ~KxURLCatRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_URLLength = 0;
  std::string m_URL;
};

#endif
