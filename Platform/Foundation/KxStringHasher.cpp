/*
 * Folds each byte in by xor, then multiply, wrapping on overflow.
 */
#include "KxStringHasher.h"

std::size_t KxStringHasher::operator()(std::string_view s) const {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= m_prime;
  }
  return static_cast<std::size_t>(h);
}
