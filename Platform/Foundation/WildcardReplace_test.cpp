/*
 * Runs one table of pattern, template and text through WildcardReplace, checking the result and,
 * for a match, the output.
 */
#include "WildcardReplace.h"

#include <gtest/gtest.h>

namespace {

TEST(WildcardReplaceTest, Table) {
  struct Case {
    const char* pattern;
    const char* replace;
    // A std::string, unlike the other columns, so that a row can hold a NUL inside its text; a
    // plain literal would end there.
    std::string text;
    bool match;
    const char* output;
  };
  const Case cases[] = {
      // Worked examples.
      {"a?c", "x?z", "ABC", true, "xBz"},
      {"ab*", "1*", "abXY", true, "1XY"},
      {"*ab*", "*xy*", "QabR", true, "QxyR"},
      {"*a*", "<*>*", "banana", true, "<b>nana"},
      {"*aab", "*-", "aaab", true, "a-"},
      {"*x", "*", "abc", false, ""},
      // No match.
      {"*ab*", "*x*", "QabR", false, ""},
      {"a??", "abc", "a", false, ""},
      {"abc", "x", "", false, ""},
      {"", "x", "abc", false, ""},
      {"abc", "", "abc", false, ""},
      {"abc", "x*", "abc", false, ""},
      {"abc", "xyz", "abcd", false, ""},
      // Case, '?' meeting '?', the text ending at a star run, NUL in the output.
      {"abc", "xyz", "ABC", true, "xyz"},
      {"a?", "b?", "a?", true, "b?"},
      {"ab*cd", "1*2", "ab", true, "1"},
      {"a*", "*", std::string("a\0b", 3), true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.match, kstr::WildcardReplace(c.pattern, c.text, c.replace, out))
        << c.pattern << " / " << c.replace << " / " << c.text;
    // The output is unspecified without a match, so the empty output in those rows is never
    // compared. "*ab*" with "*x*", for one, fails after bytes were already written.
    if (c.match) {
      EXPECT_EQ(c.output, out) << c.pattern << " / " << c.replace << " / " << c.text;
    }
  }
}

}  // namespace
