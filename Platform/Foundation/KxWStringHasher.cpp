/*
 * Folds each character into a 64-bit hash by XOR, then multiplies by m_prime.
 */
#include "KxWStringHasher.h"

std::size_t KxWStringHasher::operator()(std::wstring_view s) const {
  std::uint64_t h = 14695981039346656037ULL;
  for (wchar_t c : s) {
    h ^= static_cast<std::uint32_t>(c);
    h *= m_prime;
  }
  return static_cast<std::size_t>(h);
}
