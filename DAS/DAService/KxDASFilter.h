#ifndef KXDASFILTER_H
#define KXDASFILTER_H

#include <boost/regex.hpp>
#include <memory>
#include <ostream>
#include <string>

#include "KxDAServiceTypes.h"
#include "KxWString.h"
#include "Services/KxDASConfigurationRecords.h"

// Rewrites one attribute value: a pattern and a replacement, in wildcard
// mode (kstr::WildcardReplace) or regular-expression mode (Boost.Regex,
// Perl syntax, case-insensitive). A regular expression that does not compile
// makes the filter invalid: every text then comes back unchanged. DoFilter
// changes nothing, so one filter may serve several threads at once.
class KxDASFilter {
 public:
  KxDASFilter();
  KxDASFilter(const std::string& pattern, const std::string& replace, DASFilterType type);
  KxDASFilter(const KxWString& pattern, const KxWString& replace, DASFilterTypeLcl type);
  virtual ~KxDASFilter();
  KxDASFilter(const KxDASFilter&) = delete;
  KxDASFilter& operator=(const KxDASFilter&) = delete;

  void Type(DASFilterType type) { m_eType = type; }
  // Stores the pattern and, for REGEX, compiles it.
  void Pattern(const std::string& pattern);
  void Replace(const std::string& replace) { m_strReplace = replace; }

  DASFilterType Type() const { return m_eType; }
  bool IsValid() const { return m_bValid; }
  const std::string& Pattern() const { return m_strPattern; }
  const std::string& Replace() const { return m_strReplace; }

  // The filtered text; the text itself when the filter is invalid or does
  // not match.
  std::string DoFilter(const std::string& text) const;
  KxWString& DoFilter(const KxWString& text, KxWString& result) const;

  std::ostream& PrintSelf(std::ostream& stream);

  static const std::string& EFilterToString(DASFilterType type);
  static DASFilterType StringToEFilter(const std::string& type);

 private:
  void ReportRegexFailure() const;

  bool m_bValid = true;
  DASFilterType m_eType = WILDCARD;
  std::string m_strPattern;
  std::string m_strReplace;
  std::unique_ptr<boost::regex> m_pRegex;
};

#endif
