#ifndef KXDALTURLLOOKUPCACHE_H
#define KXDALTURLLOOKUPCACHE_H

#include <cstdint>

#include "KxDALTUrlLookup.h"

// Type 138: the URL lookup answered with the cache form of the reply (cache
// command, cache code, match length and time). It has no padded form: a
// request at version 0x0400 is looked up, then refused with INVALID_REQUEST.
class KxDALTUrlLookupCache : public KxDALTUrlLookup {
 public:
  enum cacheCodes {
    KX_CACHE_ENTRY_TYPE_NONE = 0,
    KX_CACHE_ENTRY_TYPE_SITE = 1,
    KX_CACHE_ENTRY_TYPE_SITE_USR = 2,
    KX_CACHE_ENTRY_TYPE_FULL_URL = 3,
    KX_CACHE_ENTRY_TYPE_URL_PORTION = 4
  };

  using KxDALTUrlLookup::KxDALTUrlLookup;
  int writeResponse(KxBStream& stream, KxDALTHeader& header) override;
  int lookup() override;

 protected:
  std::uint32_t m_cacheTTL = 0;
  cacheCodes m_cacheCode = KX_CACHE_ENTRY_TYPE_NONE;
  std::uint16_t m_urlMatchLength = 0;
  cacheCommands m_cacheCommand = KX_CACHE_CMD_NONE;
};

#endif
