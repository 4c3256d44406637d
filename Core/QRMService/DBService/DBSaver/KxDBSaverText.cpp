/*
 * Chooses the text of a localised name for one language and widens it for alerts and log entries.
 */
#include "KxDBSaverText.h"

#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUTF8String.h"

namespace kxdbsaver {

namespace {
// A tag without a hyphen is returned whole, because find then gives npos: "en-US" and "en" both
// yield "en".
std::string Primary(const std::string& tag) { return tag.substr(0, tag.find('-')); }
}  // namespace

const kstr::LangID& EnglishLangID() {
  static const kstr::LangID english = kstr::LangID::FromKestrion(KxLanguages::en);
  return english;
}

std::string TextIn(const kstr::LocString& text, const kstr::LangID& lang) {
  const std::string& tag = lang.GetIETFTag();
  auto exact = text.Texts().find(tag);
  if (exact != text.Texts().end()) return exact->second;
  // The first text with the same primary language wins, so a request for "en-GB" can be met by
  // "en-US".
  for (const auto& entry : text.Texts()) {
    if (Primary(entry.first) == Primary(tag)) return entry.second;
  }
  return std::string();
}

KxWString WideTextIn(const kstr::LocString& text, const kstr::LangID& lang) {
  return makeWideString(TextIn(text, lang));
}

// m_english is computed from m_lang, so m_lang must stay declared first.
AlertLanguage::AlertLanguage()
    : m_lang(kstr::LangID::FromKestrion(KxQRMSvrIniParameters::getKestrionLanguage())),
      m_english(m_lang.GetIETFTag() == EnglishLangID().GetIETFTag()) {}

KxWString AlertLanguage::Logged(const kstr::LocString& text) const {
  KxWString out = Text(text);
  // A French text may read "Moteur (Engine)"; without an English text the parentheses remain,
  // empty.
  if (!m_english) out += L" (" + WideTextIn(text, EnglishLangID()) + L")";
  return out;
}

}  // namespace kxdbsaver
