/*
 * Shifts the bytes A to Z whatever the locale; others stay unchanged.
 */
#include "KxString.h"

KxString& KxString::ToLower() {
  for (char& c : *this) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *this;
}
