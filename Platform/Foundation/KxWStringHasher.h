#ifndef KXWSTRINGHASHER_H
#define KXWSTRINGHASHER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Hash functor for wide strings (std::wstring, KxWString), usable as the
// Hash of std::unordered_map. Exact: case and every 32-bit code unit count.
// FNV-1a style over the code units with the given prime as multiplier
// (the DNS and policy caches use 1073741827). Safe to share between threads.
class KxWStringHasher {
 public:
  static constexpr std::uint64_t kDefaultPrime = 1099511628211ULL;

  KxWStringHasher() = default;
  explicit KxWStringHasher(std::uint64_t prime) : m_prime(prime) {}

  std::size_t operator()(std::wstring_view s) const;

 private:
  std::uint64_t m_prime = kDefaultPrime;
};

#endif
