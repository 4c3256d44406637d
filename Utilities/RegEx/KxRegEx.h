#ifndef KXREGEX_H
#define KXREGEX_H

#include <memory>
#include <string>

// One compiled regular expression (Boost.Regex, Perl syntax). Errors are
// reported on standard output, never through a logger: a pattern that does
// not compile prints "Boost Ctor Exception: ", the pattern and the time, and
// the library's exception leaves the constructor; an exception inside a match
// or a search is printed and the call returns false. The printed target
// never shows the password of a URL's user information (KxMaskUrlPassword).
//
// Immutable after construction: any number of threads may search one object
// at once. Not copyable.
class KxRegEx {
 public:
  // `subExp` has no effect: sub-expressions are always recorded.
  KxRegEx(const std::string& pattern, bool icase, bool subExp);
  ~KxRegEx();
  KxRegEx(const KxRegEx&) = delete;
  KxRegEx& operator=(const KxRegEx&) = delete;

  // The pattern compiled from; empty when nothing usable is held.
  const std::string Original() const;

  // Drops leading ".*" pairs and trailing unescaped ".*" pairs, which do not
  // change the outcome of a search. True with the result in `opt` when
  // something was removed; false leaves `opt` alone.
  static bool Optimize(const std::string& pattern, std::string& opt);

  // Whole-text match.
  bool Match(const std::string& target) const;
  bool Match(const std::string& target, unsigned int index, std::string& subexpression) const;
  // Match anywhere in the text. On a match, `subexpression` receives the text
  // of sub-expression `index` (0 the whole match; empty when it took no part)
  // when the pattern has that many; otherwise it is left alone.
  bool Search(const std::string& target) const;
  bool Search(const std::string& target, unsigned int index, std::string& subexpression) const;

 private:
  // The compiled boost::regex, kept out of this header.
  struct Regex;
  std::unique_ptr<Regex> m_regex;
};

// Shared ownership of a compiled expression: a match handed to a request
// stays valid while the request holds it, whatever its list does meanwhile.
using KxRegExRef = std::shared_ptr<const KxRegEx>;

#endif
