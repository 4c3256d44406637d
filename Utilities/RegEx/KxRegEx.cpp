/*
 * Compiles a pattern once and runs whole-text matches and searches with it, turning run-time
 * failures into a printed report and a false result. The matching methods pass their work as a
 * lambda to Guarded, which catches what the library throws and hands it to ReportFailure. Compile
 * errors take another path: the constructor prints its own report and rethrows.
 */
#include "KxRegEx.h"

#include <ctime>
#include <exception>
#include <iostream>

#include <boost/regex.hpp>

#include "Clock.h"
#include "KxUrlMasking.h"

namespace {

// tm counts months from 0 and years from 1900, hence the additions; 4 March 2024 prints as
// 3-4-2024, without padding. localtime_r fills a local buffer, so threads reporting at once don't
// share one.
void PrintWhen() {
  const std::time_t now = kstr::Clock::Time();
  std::tm t{};
  localtime_r(&now, &t);
  std::cout << "When: " << t.tm_mon + 1 << "-" << t.tm_mday << "-" << t.tm_year + 1900 << ", " << t.tm_hour << ":"
            << t.tm_min << ":" << t.tm_sec << std::endl;
}

// A null index means the caller asked for no sub-expression, and the index is then left out.
void ReportFailure(const char* what, const std::string& pattern, const std::string& target, const unsigned* index) {
  std::cout << what << std::endl;
  std::cout << "Pattern: " << pattern;
  if (index) std::cout << " index: " << *index;
  std::cout << std::endl;
  std::cout << "Target: " << KxMaskUrlPassword(target) << std::endl;
  PrintWhen();
}

// Runs the call at once on the caller's thread. The joined text is a temporary that lives until
// ReportFailure returns, so its c_str() must not be kept.
template <class Call>
bool Guarded(const char* label, const KxRegEx& self, const std::string& target, const unsigned* index, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    ReportFailure((std::string(label) + e.what()).c_str(), self.Original(), target, index);
  } catch (...) {
    ReportFailure((std::string(label) + "unknown").c_str(), self.Original(), target, index);
  }
  return false;
}

// The size counts the whole match as well: "a(x)?" gives 2, so index 2 leaves the output alone,
// while index 1 on "a" exists but is unmatched and empties it.
void Extract(const boost::smatch& m, unsigned index, std::string& subexpression) {
  if (index < m.size()) subexpression = m[index].matched ? m[index].str() : std::string();
}

}  // namespace

struct KxRegEx::Regex {
  Regex(const std::string& pattern, boost::regex::flag_type flags) : expression(pattern, flags) {}
  boost::regex expression;
};

KxRegEx::KxRegEx(const std::string& pattern, bool icase, bool /*subExp*/) {
  boost::regex::flag_type flags = boost::regex::perl;
  if (icase) flags |= boost::regex::icase;
  try {
    m_regex = std::make_unique<Regex>(pattern, flags);
  } catch (...) {
    std::cout << "Boost Ctor Exception: " << std::endl;
    std::cout << "Pattern: " << pattern << std::endl;
    PrintWhen();
    throw;
  }
}

// Defined here because deleting the held Regex needs its complete type, which the header only
// declares.
KxRegEx::~KxRegEx() = default;

const std::string KxRegEx::Original() const {
  if (!m_regex || m_regex->expression.status() != 0) return std::string();
  return m_regex->expression.str();
}

// s and e are the first and last positions kept. For ".*abc.*" s moves from 0 to 2 and e from 6 to
// 4, which leaves "abc".
bool KxRegEx::Optimize(const std::string& pattern, std::string& opt) {
  const size_t n = pattern.size();
  if (n < 2) return false;
  size_t s = 0;
  while (n - s > 2 && pattern[s] == '.' && pattern[s + 1] == '*') s += 2;
  // The bound e > s + 1 keeps e - 2 from falling below s. In "ab\.*" the backslash at e - 2 makes
  // the dot a literal, so the pair stays.
  size_t e = n - 1;
  while (e > s + 1 && pattern[e - 2] != '\\' && pattern[e - 1] == '.' && pattern[e] == '*') e -= 2;
  if (s == 0 && e == n - 1) return false;
  opt = pattern.substr(s, e - s + 1);
  return true;
}

bool KxRegEx::Match(const std::string& target) const {
  return Guarded("Boost Match Exception: ", *this, target, nullptr,
                 [&] { return m_regex && boost::regex_match(target, m_regex->expression); });
}

// The output is written only after a match, so a failed or throwing call leaves the caller's text
// as it was.
bool KxRegEx::Match(const std::string& target, unsigned int index, std::string& subexpression) const {
  return Guarded("Boost Match Exception: ", *this, target, &index, [&] {
    boost::smatch m;
    if (!m_regex || !boost::regex_match(target, m, m_regex->expression)) return false;
    Extract(m, index, subexpression);
    return true;
  });
}

bool KxRegEx::Search(const std::string& target) const {
  return Guarded("Boost Search Exception: ", *this, target, nullptr,
                 [&] { return m_regex && boost::regex_search(target, m_regex->expression); });
}

bool KxRegEx::Search(const std::string& target, unsigned int index, std::string& subexpression) const {
  return Guarded("Boost Search Exception: ", *this, target, &index, [&] {
    boost::smatch m;
    if (!m_regex || !boost::regex_search(target, m, m_regex->expression)) return false;
    Extract(m, index, subexpression);
    return true;
  });
}
