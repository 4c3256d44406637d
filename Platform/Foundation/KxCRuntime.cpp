/*
 * Supplies two small string helpers that work in the caller's memory and allocate nothing. The
 * letter test uses fixed ASCII ranges, so the locale has no effect and bytes above 127 stay as
 * they are.
 */
#include "KxCRuntime.h"

#include <algorithm>

char* strlwr(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

char* itoa(int value, char* buffer, int base) {
  if (base < 2 || base > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  const bool negative = base == 10 && value < 0;
  // Work unsigned so that INT_MIN and bit patterns need no special case.
  unsigned magnitude = negative ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char* p = buffer;
  // Digits come out lowest first and are reversed at the end; the loop runs once even for 0,
  // giving "0".
  do {
    const unsigned digit = magnitude % static_cast<unsigned>(base);
    *p++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (negative) *p++ = '-';
  *p = '\0';
  std::reverse(buffer, p);
  return buffer;
}
