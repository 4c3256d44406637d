#ifndef KXUNICODECASE_H
#define KXUNICODECASE_H

#include <cwctype>

// Lower-cases one code point with the Unicode simple case mapping (the C
// locale maps ASCII only). Thread-safe; a code point without a lower-case
// form comes back unchanged.
wint_t bt_towlower_32(wint_t codePoint);

#endif
