/*
 * Sets the process locale and finds languages by scanning the codes from number 0 up to MaxValue,
 * so the first match wins.
 */
#include "KxI18nDefs.h"

#include <clocale>
#include <strings.h>

bool KxI18nDefs::InitToSystemLocale() {
  if (std::setlocale(LC_ALL, "") != nullptr) return true;
  std::setlocale(LC_ALL, "C.UTF-8");
  return false;
}

bool KxI18nDefs::LanguageValFromEnum(const std::string& name, int& value) {
  for (int v = 0; v < KxLanguages::MaxValue; ++v) {
    // strcasecmp stops at a zero byte, so the length is compared too: "en\0x" with size 4 would
    // otherwise pass for "en".
    if (::strcasecmp(name.c_str(), KxLanguages::GetCode(v)) == 0 &&
        name.size() == std::char_traits<char>::length(KxLanguages::GetCode(v))) {
      value = v;
      return true;
    }
  }
  return false;
}

bool KxI18nDefs::LanguageValFromEnum(const std::string& name, KxLanguages::Type& value) {
  // The caller's enum is written only after a match.
  int v = 0;
  if (!LanguageValFromEnum(name, v)) return false;
  value = static_cast<KxLanguages::Type>(v);
  return true;
}

bool KxI18nDefs::LanguageEnumFromVal(int value, std::string& name) {
  const char* code = KxLanguages::GetCode(value);
  if (code == nullptr) return false;
  name = code;
  return true;
}
