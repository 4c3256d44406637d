#ifndef KXSTRINGHASHER_H
#define KXSTRINGHASHER_H

#include "KxPrimeHasher.h"

// Hash functor for narrow strings (std::string, KxString), usable as the Hash
// of std::unordered_map; built with a prime (the DNS caches use 1073741827)
// or the default one. Different primes give different, equally spread hashes.
class KxStringHasher : public kstr::PrimeHasher<char> {
 public:
  using PrimeHasher::PrimeHasher;
};

#endif
