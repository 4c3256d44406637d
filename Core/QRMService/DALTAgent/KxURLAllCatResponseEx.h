#ifndef KXURLALLCATRESPONSEEX_H
#define KXURLALLCATRESPONSEEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDALTMessage.h"

// Trace decoder of the response of type 179. Body parsed in the constructor
// (throws when it reaches past the traced bytes); direction 1.
class KxURLAllCatResponseEx : public KxDALTMessage {
 public:
  struct UrlCatRes {
    std::uint16_t nID = 0;
    std::uint16_t nCat = 0;
    std::vector<std::uint16_t> cats;
  };

  KxURLAllCatResponseEx(const char* buffer, unsigned long size);
  ~KxURLAllCatResponseEx() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_nCount = 0;
  std::vector<UrlCatRes> urlCats;
};

#endif
