#ifndef KXCATDESCRESPONSE_H
#define KXCATDESCRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of type 134.
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxCatDescResponse : public KxDALTMessage {
 public:
  KxCatDescResponse(const char* buffer, unsigned long size);
  ~KxCatDescResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_catNum = 0;
  std::uint16_t m_descLength = 0;
  std::string m_catDescription;
};

#endif
