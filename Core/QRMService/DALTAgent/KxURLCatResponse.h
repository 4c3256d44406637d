#ifndef KXURLCATRESPONSE_H
#define KXURLCATRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of type 135.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxURLCatResponse : public KxDALTMessage {
 public:
  KxURLCatResponse(const char* buffer, unsigned long size);
  ~KxURLCatResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_catNumber = 0;
  std::uint16_t m_reserved = 0;
};

#endif
