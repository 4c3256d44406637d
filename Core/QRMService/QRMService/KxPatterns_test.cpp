/*
 * Checks which texts each pattern kind accepts, including that the substring kind respects case
 * while the regular expression ignores it.
 */
#include <gtest/gtest.h>

#include "KxDbRegEx.h"
#include "KxSimplePattern.h"
#include "KxSimplePrefixPattern.h"
#include "KxSimpleSuffixPattern.h"

TEST(KxPatternsTest, SimpleKindsTable) {
  KxSimpleSuffixPattern suffix(".exe");
  KxSimplePrefixPattern prefix("abcd");
  KxSimplePattern sub("abc");
  struct Case {
    const KxPattern& p;
    const char* text;
    bool match;
  };
  // The misses include texts shorter than the pattern, "exe" against ".exe" and "abc" against
  // "abcd", which must fail without reading past the text.
  const Case cases[] = {
      {suffix, "setup.exe", true}, {suffix, "setup.exes", false}, {suffix, "exe", false},
      {prefix, "abc", false},      {prefix, "abcde", true},       {prefix, "xabcd", false},
      {sub, "xxabcxx", true},      {sub, "abc", true},            {sub, "ABC", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, c.p.match(c.text)) << c.p.getPattern() << " / " << c.text;
  EXPECT_TRUE(KxSimplePattern("").match(""));
  EXPECT_TRUE(KxSimplePrefixPattern("").match(""));
  EXPECT_TRUE(KxSimpleSuffixPattern("").match(""));
  EXPECT_EQ(KxPattern::SUFFIX, suffix.getType());
}

TEST(KxPatternsTest, RegExIsStrippedAndCaseInsensitive) {
  // getPattern returns the text as given, not the stripped form that is compiled.
  KxDbRegEx r(".*word.*");
  EXPECT_EQ(KxPattern::REGEX, r.getType());
  EXPECT_EQ(".*word.*", r.getPattern());
  EXPECT_TRUE(r.match("a WoRd here"));
  EXPECT_FALSE(r.match("wor d"));
  // Keeps anything printed by the failing compile out of the test output; the captured text is
  // dropped unchecked.
  testing::internal::CaptureStdout();
  EXPECT_THROW(KxDbRegEx("(open"), std::exception);
  testing::internal::GetCapturedStdout();
}
