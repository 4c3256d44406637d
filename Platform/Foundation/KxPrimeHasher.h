#ifndef KXPRIMEHASHER_H
#define KXPRIMEHASHER_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kstr {

// FNV-1a over the code units of a string with a chosen odd multiplier (the
// "prime"): the core of KxStringHasher and KxWStringHasher. Exact: case and
// every code unit count. Stateless apart from the prime; shareable by threads.
template <class Char>
class PrimeHasher {
 public:
  static constexpr std::uint64_t kDefaultPrime = 1099511628211ULL;

  PrimeHasher() = default;
  explicit PrimeHasher(std::uint64_t prime) : m_prime(prime) {}

  std::size_t operator()(std::basic_string_view<Char> s) const {
    std::uint64_t h = 14695981039346656037ULL;
    for (Char c : s) {
      h ^= static_cast<std::make_unsigned_t<Char>>(c);
      h *= m_prime;
    }
    return static_cast<std::size_t>(h);
  }

 private:
  std::uint64_t m_prime = kDefaultPrime;
};

}  // namespace kstr

#endif
