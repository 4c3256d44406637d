/*
 * Turns 16 random bytes into UUID text, fixing the version and variant bits before the digits are
 * written.
 */
#include "KxUIDGenerator.h"

#include <cstddef>
#include <cstdint>

#include "SystemRandom.h"

KxWString KxUIDGenerator::CreateUID() {
  std::uint8_t bytes[16];
  kstr::FillSystemRandom(bytes, sizeof(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static const wchar_t kHex[] = L"0123456789abcdef";
  KxWString text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += L'-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}
