#ifndef KSTR_LANGID_H
#define KSTR_LANGID_H

#include <string>

#include "KxLanguages.h"

namespace kstr {

// A language, held as its BCP 47 tag in canonical case: language subtag in
// lower case, a four-letter script in title case, a region in upper case
// ("en-US", "zh-TW", "pt-BR"). "und" is the undetermined language. The
// default is English ("en"). A value type; compare tags byte for byte.
class LangID {
 public:
  // ISO 639 language code ("en", "deu"); wrapped so that the two codes of
  // the two-argument constructor cannot be swapped by mistake.
  struct ISO_639_Code {
    explicit ISO_639_Code(std::string c) : code(std::move(c)) {}
    std::string code;
  };
  // ISO 3166 country code ("US") or UN M.49 area number ("419").
  struct ISO_3166_Code {
    explicit ISO_3166_Code(std::string c) : code(std::move(c)) {}
    std::string code;
  };

  LangID() : m_tag("en") {}
  // From a tag such as "de", "pt_BR" or "zh-hant-tw": '_' becomes '-' and the
  // case is made canonical; an empty tag gives "en".
  explicit LangID(const std::string& tag);
  // From the two codes (they often come from a client's request). A
  // language code that is not 2 or 3 ASCII letters gives "und"; a country
  // code that is not 2 letters or 3 digits is left out; an empty one too.
  LangID(const ISO_639_Code& language, const ISO_3166_Code& country);

  // The tag of a product language number. English is "en-US" (equal to
  // LangID(ISO_639_Code("en"), ISO_3166_Code("US"))); simplified and
  // traditional Chinese are "zh-CN" and "zh-TW", Brazilian Portuguese
  // "pt-BR", Other and any number outside the list "und"; the rest are the
  // bare language code ("de", "ja", ...).
  static LangID FromKestrion(KxLanguages::Type language);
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
