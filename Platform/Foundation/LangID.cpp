#include "LangID.h"

#include <cctype>

namespace kstr {

LangID::LangID(const std::string& tag) : m_tag(tag) {
  for (char& c : m_tag) {
    c = (c == '_') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (m_tag.empty()) m_tag = "en";
}

LangID LangID::FromKestrion(int language) {
  static const char* const kTags[] = {"en", "de", "ja", "fr", "it", "zh-cn", "es", "und", "ko", "pt-br", "ru",
                                      "no", "da", "nl", "sv", "tr", "ar", "hr", "fi", "el", "hu", "pl",
                                      "ro", "th", "cs", "ur", "vi", "sk", "he", "ca", "zh-tw", "pt"};
  if (language < 0 || language >= static_cast<int>(sizeof kTags / sizeof kTags[0])) return LangID("und");
  return LangID(kTags[language]);
}

}  // namespace kstr
