#ifndef KXCATDESCREQUEST_H
#define KXCATDESCREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Request of type 134 (category description).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxCatDescRequest : public KxDALTMessage {
 public:
  KxCatDescRequest(const char* buffer, unsigned long size);
  ~KxCatDescRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_catNum = 0;
};

#endif
