#ifndef KXURLLOOKUPRESPONSEFORCACHEEX_H
#define KXURLLOOKUPRESPONSEFORCACHEEX_H

#include <cstdint>
#include <string>

#include "KxURLLookupResponseEx.h"

// Trace decoder of the response of types 138 and 139: the layout of
// KxURLLookupResponseEx followed by six cache words. Direction 1.
class KxURLLookupResponseForCacheEx : public KxURLLookupResponseEx {
 public:
  KxURLLookupResponseForCacheEx(const char* buffer, unsigned long size);
  ~KxURLLookupResponseForCacheEx() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_cacheCommand = 0;
  std::uint16_t m_cacheEntryType = 0;
  std::uint16_t m_reserved1 = 0;
  std::uint16_t m_substringLength = 0;
  std::uint16_t m_reserved2 = 0;
  std::uint16_t m_cacheTime = 0;
};

#endif
