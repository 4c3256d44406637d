#ifndef KXWSTRINGHASHER_H
#define KXWSTRINGHASHER_H

#include "KxPrimeHasher.h"

// Hash functor for wide strings (std::wstring, KxWString), usable as the Hash
// of std::unordered_map; built with a prime (the policy caches use
// 1073741827) or the default one. Hashes the 32-bit code units exactly.
class KxWStringHasher : public kstr::PrimeHasher<wchar_t> {
 public:
  using PrimeHasher::PrimeHasher;
};

#endif
