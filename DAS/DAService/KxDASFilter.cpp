/*
 * Applies one pattern and replacement to UTF-8 text. Pattern compiles a regular expression once,
 * and DoFilter then works from the stored state; the wide overload converts to UTF-8 and takes the
 * same path. Failures in compiling or matching are logged and raised as an event. The type has to
 * be set before the pattern, because Pattern compiles only when the type is already REGEX.
 */
#include "KxDASFilter.h"

#include "KxDASEvent.h"
#include "KxDASLogger.h"
#include "KxDASTypes.h"
#include "KxIString.h"
#include "KxUTF8String.h"
#include "WildcardReplace.h"

namespace {

const std::string c_wstrRegex = "Regex";
const std::string c_wstrWildcard = "Wildcard";
const KxErrorCode kEventRegexFailed = 0x315C000C;

}  // namespace

KxDASFilter::KxDASFilter() = default;

KxDASFilter::KxDASFilter(const std::string& pattern, const std::string& replace, DASFilterType type)
    : m_eType(type), m_strPattern(pattern), m_strReplace(replace) {
  // The initialiser has already stored the pattern; the call is made for the compilation.
  Pattern(m_strPattern);
}

KxDASFilter::KxDASFilter(const KxWString& pattern, const KxWString& replace, DASFilterTypeLcl type)
    : m_eType(static_cast<DASFilterType>(type)),
      m_strPattern(KxDASToUtf8(pattern)),
      m_strReplace(KxDASToUtf8(replace)) {
  Pattern(m_strPattern);
}

KxDASFilter::~KxDASFilter() = default;

void KxDASFilter::ReportRegexFailure() const {
  DAS_LOG(KxDASLogger::eSeverityWarning, "Failed to process regex: " << m_strPattern << " - " << m_strReplace);
  DAS_EVENT(kEventRegexFailed, makeWideString(m_strPattern), makeWideString(m_strReplace));
}

void KxDASFilter::Pattern(const std::string& pattern) {
  m_strPattern = pattern;
  if (m_eType != REGEX) return;
  m_pRegex.reset();
  try {
    // Boost throws on a malformed pattern such as "(", and the reset above then leaves the pointer
    // null.
    m_pRegex = std::make_unique<boost::regex>(m_strPattern, boost::regex::perl | boost::regex::icase);
  } catch (const std::exception&) {
    ReportRegexFailure();
    m_bValid = false;
  }
}

std::string KxDASFilter::DoFilter(const std::string& text) const {
  if (!m_bValid) return text;
  if (m_eType != REGEX) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Wildcard replacement");
    DAS_LOG(KxDASLogger::eSeverityDebug, "Pattern <" << m_strPattern << ">");
    DAS_LOG(KxDASLogger::eSeverityDebug, "Text <" << text << ">");
    DAS_LOG(KxDASLogger::eSeverityDebug, "Replace <" << m_strReplace << ">");
    std::string output;
    const bool matched = kstr::WildcardReplace(m_strPattern, text, m_strReplace, output);
    DAS_LOG(KxDASLogger::eSeverityDebug, "Result <" << output << ">");
    return matched ? output : text;
  }
  // Reached with a null pointer when the type became REGEX without a pattern being set afterwards.
  if (!m_pRegex) return text;
  DAS_LOG(KxDASLogger::eSeverityDebug, "Regex replacement");
  DAS_LOG(KxDASLogger::eSeverityDebug, "Pattern <" << m_strPattern << ">");
  DAS_LOG(KxDASLogger::eSeverityDebug, "Text <" << text << ">");
  DAS_LOG(KxDASLogger::eSeverityDebug, "Replace <" << m_strReplace << ">");
  try {
    // Each match is replaced, so O to 0 turns foo into f00. Matching can throw too, when a pattern
    // needs too much backtracking.
    const std::string result = boost::regex_replace(text, *m_pRegex, m_strReplace);
    DAS_LOG(KxDASLogger::eSeverityDebug, "Result <" << result << ">");
    return result;
  } catch (const std::exception&) {
    // This failure concerns one text only: m_bValid stays as it is and the next text is tried
    // afresh.
    ReportRegexFailure();
    return text;
  }
}

KxWString& KxDASFilter::DoFilter(const KxWString& text, KxWString& result) const {
  const std::string filtered = DoFilter(KxDASToUtf8(text));
  KxIString converter("ASCII");
  converter.Assign(filtered, "UTF8");
  converter.GetString(result);
  return result;
}

std::ostream& KxDASFilter::PrintSelf(std::ostream& stream) {
  stream << "    Pattern: " << m_strPattern << std::endl;
  stream << "    Replace: " << m_strReplace << std::endl;
  stream << "    Type: " << static_cast<int>(m_eType) << std::endl;
  return stream;
}

const std::string& KxDASFilter::EFilterToString(DASFilterType type) {
  // A value other than REGEX is named Wildcard, even one outside the enumeration.
  return type == REGEX ? c_wstrRegex : c_wstrWildcard;
}

// The comparison is exact, so "regex" in lower case gives WILDCARD.
DASFilterType KxDASFilter::StringToEFilter(const std::string& type) { return type == c_wstrRegex ? REGEX : WILDCARD; }
