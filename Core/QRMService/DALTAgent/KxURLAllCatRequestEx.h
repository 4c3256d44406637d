#ifndef KXURLALLCATREQUESTEX_H
#define KXURLALLCATREQUESTEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDALTMessage.h"

// Trace decoder of the request of type 179 (all categories of several URLs).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 0.
class KxURLAllCatRequestEx : public KxDALTMessage {
 public:
  struct UrlDest {
    std::uint16_t nID = 0;
    std::uint32_t destIP = 0;
    std::uint16_t nUrlLen = 0;
    std::string url;
  };

  KxURLAllCatRequestEx(const char* buffer, unsigned long size);
  ~KxURLAllCatRequestEx() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_nCount = 0;
  std::vector<UrlDest> urldestRecords;
};

#endif
