#ifndef KXDBSAVERTEXT_H
#define KXDBSAVERTEXT_H

#include <string>

#include "KxWString.h"
#include "LangID.h"
#include "LocString.h"

// Texts of localised names as the database saver logs and alerts them.
namespace kxdbsaver {

// The component the saver's numbered events are logged under.
inline constexpr unsigned kSaverComponent = 0x15B8000;

// English of the alerts and listings ("en-US").
const kstr::LangID& EnglishLangID();
// The text of `lang` (or of its primary language), else "": a missing
// translation gives an empty name, never another language.
std::string TextIn(const kstr::LocString& text, const kstr::LangID& lang);
KxWString WideTextIn(const kstr::LocString& text, const kstr::LangID& lang);
inline std::string EnglishName(const kstr::LocString& text) { return TextIn(text, EnglishLangID()); }

// The product language the alerts are written in, read when made.
class AlertLanguage {
 public:
  AlertLanguage();
  const kstr::LangID& Lang() const { return m_lang; }
  KxWString Text(const kstr::LocString& text) const { return WideTextIn(text, m_lang); }
  // The event log's form: the text, and its English beside any other
  // language's in parentheses.
  KxWString Logged(const kstr::LocString& text) const;

 private:
  kstr::LangID m_lang;
  bool m_english;
};

}  // namespace kxdbsaver

#endif
