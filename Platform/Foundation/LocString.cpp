#include "LocString.h"

namespace kstr {
namespace {

std::string PrimaryLanguage(const std::string& tag) { return tag.substr(0, tag.find('-')); }

// The first text whose tag has this primary language ("en" finds "en-US").
const std::string* FindLanguage(const std::map<std::string, std::string>& texts, const std::string& primary) {
  for (const auto& [tag, text] : texts) {
    if (PrimaryLanguage(tag) == primary) return &text;
  }
  return nullptr;
}

}  // namespace

std::string LocString::Get(const LangID& lang) const {
  auto it = m_texts.find(lang.GetIETFTag());
  if (it != m_texts.end()) return it->second;
  // Texts stored by language number carry a region ("en-US"); a bare
  // request must still find them, and the other way round.
  if (const std::string* same = FindLanguage(m_texts, PrimaryLanguage(lang.GetIETFTag()))) return *same;
  if (const std::string* english = FindLanguage(m_texts, "en")) return *english;
  return m_texts.empty() ? std::string() : m_texts.begin()->second;
}

int LocString::Compare(const LocString& o) const {
  if (m_texts == o.m_texts) return 0;
  return m_texts < o.m_texts ? -1 : 1;
}

}  // namespace kstr
