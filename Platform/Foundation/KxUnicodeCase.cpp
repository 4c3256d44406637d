#include "KxUnicodeCase.h"

#include <locale.h>

wint_t bt_towlower_32(wint_t codePoint) {
  // One locale object for the process; towlower_l does not touch the global locale.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc != static_cast<locale_t>(0) ? towlower_l(codePoint, loc) : std::towlower(codePoint);
}
