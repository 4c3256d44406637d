#include "LocString.h"

namespace kstr {

std::string LocString::Get(const LangID& lang) const {
  auto it = m_texts.find(lang.GetIETFTag());
  if (it != m_texts.end()) return it->second;
  it = m_texts.find("en");
  if (it != m_texts.end()) return it->second;
  return m_texts.empty() ? std::string() : m_texts.begin()->second;
}

int LocString::Compare(const LocString& o) const {
  if (m_texts == o.m_texts) return 0;
  return m_texts < o.m_texts ? -1 : 1;
}

}  // namespace kstr
