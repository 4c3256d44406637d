#ifndef KXWSTRING_H
#define KXWSTRING_H

#include <iosfwd>
#include <string>

// Text of 32-bit characters (wchar_t is 32-bit on Linux).
class KxWString : public std::wstring {
 public:
  using std::wstring::wstring;
  KxWString() = default;
  KxWString(const std::wstring& s) : std::wstring(s) {}
  KxWString(std::wstring&& s) : std::wstring(std::move(s)) {}

  // Three-way comparison ignoring case (simple per-character folding).
  int CompareToNonCaseSensitive(const KxWString& other) const;
};

// Writes the text as UTF-8.
std::ostream& operator<<(std::ostream& os, const KxWString& s);

#endif
