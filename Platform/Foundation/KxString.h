#ifndef KXSTRING_H
#define KXSTRING_H

#include <string>

// Narrow (byte) text. Method names are compared byte-exactly with C strings.
class KxString : public std::string {
 public:
  using std::string::string;
  KxString() = default;
  KxString(const std::string& s) : std::string(s) {}
  KxString(std::string&& s) : std::string(std::move(s)) {}

  // Lower-cases ASCII letters in place; returns *this.
  KxString& ToLower();
};

#endif
