#ifndef KXSTRINGHASHER_H
#define KXSTRINGHASHER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Hash functor for narrow strings (std::string, KxString), usable as the
// Hash of std::unordered_map. FNV-1a style over the bytes with the given
// prime as multiplier; different primes give different (equally spread)
// hashes. Stateless apart from the prime; safe to share between threads.
class KxStringHasher {
 public:
  static constexpr std::uint64_t kDefaultPrime = 1099511628211ULL;

  KxStringHasher() = default;
  explicit KxStringHasher(std::uint64_t prime) : m_prime(prime) {}

  std::size_t operator()(std::string_view s) const;

 private:
  std::uint64_t m_prime = kDefaultPrime;
};

#endif
