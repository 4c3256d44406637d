#ifndef KXURLLOOKUPRESPONSE_H
#define KXURLLOOKUPRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of type 129.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxURLLookupResponse : public KxDALTMessage {
 public:
  KxURLLookupResponse(const char* buffer, unsigned long size);
  ~KxURLLookupResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupDescCode = 0;
  std::uint16_t m_reserved = 0;
  std::uint16_t m_messageLength = 0;  // of the message text
  std::string m_messageString;
};

#endif
