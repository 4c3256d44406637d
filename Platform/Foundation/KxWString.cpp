/*
 * Compares wide strings without regard to case and prints them as UTF-8 through makeString.
 */
#include "KxWString.h"

#include <cwctype>
#include <ostream>

#include "KxUTF8String.h"
#include "KxUnicodeCase.h"

int KxWString::CompareToNonCaseSensitive(const KxWString& other) const {
  const std::size_t n = std::min(size(), other.size());
  for (std::size_t i = 0; i < n; ++i) {
    const wint_t a = bt_towlower_32(static_cast<wint_t>((*this)[i]));
    const wint_t b = bt_towlower_32(static_cast<wint_t>(other[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  // With equal common parts the shorter text sorts first: L"AB" against L"abc" gives -1.
  if (size() == other.size()) return 0;
  return size() < other.size() ? -1 : 1;
}

std::ostream& operator<<(std::ostream& os, const KxWString& s) {
  return os << makeString(s);
}
