/*
 * Hashes a byte string by adding it in 12-byte groups to three 32-bit words, with Mix after each
 * full group and Final after the last 1 to 12 bytes. Words are put together byte by byte, so
 * neither alignment nor the machine's byte order changes the result.
 */
#include "KxLookup3.h"

namespace {

// k must be 1 to 31, as a shift by 32 is undefined.
inline std::uint32_t Rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

// Up to four bytes as a little-endian word, missing bytes zero.
inline std::uint32_t LoadWord(const unsigned char* k, std::size_t n) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < n && i < 4; ++i) w |= static_cast<std::uint32_t>(k[i]) << (8 * i);
  return w;
}

}  // namespace

std::uint32_t hashlittle(const void* key, std::size_t length, std::uint32_t initval) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  std::uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(length) + initval;
  while (length > 12) {
    a += LoadWord(k, 4);
    b += LoadWord(k + 4, 4);
    c += LoadWord(k + 8, 4);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The loop leaves 1 to 12 bytes of a non-empty key, so only an empty one returns here. 30 bytes
  // take two rounds and leave 6: four go to a, two to b.
  if (length == 0) return c;
  a += LoadWord(k, length);
  if (length > 4) b += LoadWord(k + 4, length - 4);
  if (length > 8) c += LoadWord(k + 8, length - 8);
  Final(a, b, c);
  return c;
}
