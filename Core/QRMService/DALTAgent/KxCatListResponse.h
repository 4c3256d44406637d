#ifndef KXCATLISTRESPONSE_H
#define KXCATLISTRESPONSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDALTMessage.h"

// Trace decoder of the Response of type 133 (category list).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxCatListResponse : public KxDALTMessage {
 public:
  KxCatListResponse(const char* buffer, unsigned long size);
  ~KxCatListResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_numCats = 0;
  std::vector<std::int16_t> m_catArray;
};

#endif
