#ifndef KSTR_LOCSTRING_H
#define KSTR_LOCSTRING_H

#include <map>
#include <string>

#include "LangID.h"

namespace kstr {

// A localised text: one UTF-8 text per language.
class LocString {
 public:
  LocString() = default;
  LocString(const LangID& lang, const std::string& utf8) { Set(lang, utf8); }

  void Set(const LangID& lang, const std::string& utf8) { m_texts[lang.GetIETFTag()] = utf8; }
  // The text of `lang`; else the English text; else the first one; else "".
  std::string Get(const LangID& lang = LangID()) const;
  bool Has(const LangID& lang) const { return m_texts.count(lang.GetIETFTag()) != 0; }
  bool Empty() const { return m_texts.empty(); }
  // 0 when both hold the same texts for the same languages; else <0 or >0.
  int Compare(const LocString& o) const;
  bool operator==(const LocString& o) const { return m_texts == o.m_texts; }
  const std::map<std::string, std::string>& Texts() const { return m_texts; }

 private:
  std::map<std::string, std::string> m_texts;  // by language tag
};

}  // namespace kstr

#endif
