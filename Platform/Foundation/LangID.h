#ifndef KSTR_LANGID_H
#define KSTR_LANGID_H

#include <string>

namespace kstr {

// A language, held as its lower-case BCP 47 tag ("en", "de", "pt-br").
// The default is English.
class LangID {
 public:
  LangID() : m_tag("en") {}
  explicit LangID(const std::string& tag);
  // The language of a product language number (0 en, 1 de, ... 31 pt; 7
  // "Other" and numbers outside the list give "und").
  static LangID FromKestrion(int language);

  const std::string& GetIETFTag() const { return m_tag; }
  bool operator==(const LangID& o) const { return m_tag == o.m_tag; }
  bool operator!=(const LangID& o) const { return m_tag != o.m_tag; }
  bool operator<(const LangID& o) const { return m_tag < o.m_tag; }

 private:
  std::string m_tag;
};

}  // namespace kstr

#endif
