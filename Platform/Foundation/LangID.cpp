#include "LangID.h"

#include <cctype>

namespace kstr {

LangID::LangID(const std::string& tag) : m_tag(tag) {
  for (char& c : m_tag) {
    c = (c == '_') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (m_tag.empty()) m_tag = "en";
}

}  // namespace kstr
