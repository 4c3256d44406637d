#ifndef KXI18NDEFS_H
#define KXI18NDEFS_H

#include <string>

#include "KxLanguages.h"

// Process locale and the mapping between language codes and KxLanguages
// numbers.
class KxI18nDefs {
 public:
  // Sets every locale category from the environment (setlocale(LC_ALL, "")).
  // When the environment names a locale the system lacks, falls back to
  // "C.UTF-8" and returns false. setlocale is process-wide and not
  // thread-safe: call it at start-up, before other threads use locales.
  static bool InitToSystemLocale();

  // Maps a language code ("en", "de", "zh_CN", "pt_BR", "Other"; compared
  // without regard to ASCII case) to its number. False and `value` unchanged
  // for any other text.
  static bool LanguageValFromEnum(const std::string& name, int& value);
  static bool LanguageValFromEnum(const std::string& name, KxLanguages::Type& value);

  // The code of a language number; false and `name` unchanged when the
  // number is outside the list.
  static bool LanguageEnumFromVal(int value, std::string& name);
};

#endif
