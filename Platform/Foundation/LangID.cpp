/*
 * Builds language tags in one canonical spelling, so that equality can be a plain string
 * comparison. A free-form tag is split at '-' or '_' and each subtag is recased by its position
 * and form, while the two-code constructor checks its codes and assembles the tag directly.
 * Product language numbers go through the tag constructor, either with a fixed tag or with the
 * code from KxLanguages.
 */
#include "LangID.h"

#include <cctype>
#include <cstddef>

namespace kstr {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char from non-ASCII text can hold.
char LangLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// True for an empty string, so callers check the length as well.
bool AllOf(const std::string& s, int (*pred)(int)) {
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsLanguageCode(const std::string& s) { return (s.size() == 2 || s.size() == 3) && AllOf(s, isalpha); }

bool IsRegionCode(const std::string& s) {
  return (s.size() == 2 && AllOf(s, isalpha)) || (s.size() == 3 && AllOf(s, isdigit));
}

// Canonical case of one subtag by its position and form (RFC 5646 2.1.1).
std::string CanonicalSubtag(std::string sub, std::size_t index) {
  for (char& c : sub) c = LangLower(c);
  // The first subtag is the language and stays lower case even with two letters; at a later
  // position two letters are taken as a region.
  if (index == 0) return sub;
  if (sub.size() == 2 && AllOf(sub, isalpha)) {
    sub[0] = Upper(sub[0]);
    sub[1] = Upper(sub[1]);
  } else if (sub.size() == 4 && AllOf(sub, isalpha)) {
    sub[0] = Upper(sub[0]);
  }
  return sub;
}

}  // namespace

LangID::LangID(const std::string& tag) {
  std::size_t index = 0;
  std::size_t start = 0;
  bool singleton = false;  // after an extension or private-use singleton, keep lower case
  while (start <= tag.size()) {
    std::size_t end = tag.find_first_of("-_", start);
    if (end == std::string::npos) end = tag.size();
    std::string sub = tag.substr(start, end - start);
    if (!m_tag.empty()) m_tag += '-';
    if (singleton) {
      for (char& c : sub) c = LangLower(c);
      m_tag += sub;
    } else {
      m_tag += CanonicalSubtag(sub, index);
      // In "en-u-ca" the "u" sets the flag, so "ca" stays lower case instead of turning into the
      // region "CA".
      if (sub.size() == 1) singleton = true;
    }
    ++index;
    start = end + 1;
  }
  // An empty tag makes one round with an empty subtag, which adds nothing, and ends here.
  if (m_tag.empty()) m_tag = "en";
}

LangID::LangID(const ISO_639_Code& language, const ISO_3166_Code& country) {
  if (!IsLanguageCode(language.code)) {
    // A bad language doesn't discard the country: "" with "US" gives "und-US".
    m_tag = "und";
  } else {
    for (char c : language.code) m_tag += LangLower(c);
  }
  if (IsRegionCode(country.code)) {
    m_tag += '-';
    for (char c : country.code) m_tag += Upper(c);
  }
}

LangID LangID::FromKestrion(KxLanguages::Type language) { return FromKestrion(static_cast<int>(language)); }

LangID LangID::FromKestrion(int language) {
  // These cases need a tag that differs from the bare code or must be fixed here; other numbers
  // fall through to the code lookup.
  switch (language) {
    case KxLanguages::en:
      return LangID("en-US");
    case KxLanguages::zh_CN:
      return LangID("zh-CN");
    case KxLanguages::zh_TW:
      return LangID("zh-TW");
    case KxLanguages::pt_BR:
      return LangID("pt-BR");
    case KxLanguages::Other:
      return LangID("und");
    default:
      break;
  }
  const char* code = KxLanguages::GetCode(language);
  // A number without a code becomes "und", not the default English.
  return LangID(code != nullptr ? code : "und");
}

}  // namespace kstr
