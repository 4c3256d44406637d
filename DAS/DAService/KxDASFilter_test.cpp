/*
 * Exercises KxDASFilter in wildcard and regex mode through tables of pattern, replacement, text
 * and expected result, then covers failing expressions, type names and the printed form. The
 * fixture resets the platform before and after each test.
 */
#include "KxDASFilter.h"

#include <gtest/gtest.h>

#include "EventLogCapture.h"
#include "LogCapture.h"
#include "ResetPlatform.h"

namespace {

class KxDASFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override { kxtest::ResetPlatform(); }
};

TEST_F(KxDASFilterTest, WildcardTable) {
  struct Case {
    const char* pattern;
    const char* replace;
    const char* text;
    const char* expected;
  };
  // Text matched by a wildcard is carried into the replacement: a?c on ABC keeps the B and gives
  // xBz. A star stops at the first place where the rest fits, so *a* on banana takes b, then nana.
  // Letter case is ignored.
  const Case cases[] = {
      {"a?c", "x?z", "ABC", "xBz"},
      {"ab*", "1*", "abXY", "1XY"},
      {"*ab*", "*xy*", "QabR", "QxyR"},
      {"*a*", "<*>*", "banana", "<b>nana"},
      {"*aab", "*-", "aaab", "a-"},
      {"*x", "*", "abc", "abc"},
      {"*ab*", "*x*", "QabR", "QabR"},
      {"a??", "xyz", "a", "a"},
      {"abc", "x", "", ""},
      {"", "x", "abc", "abc"},
      {"abc", "", "abc", "abc"},
      {"abc", "xyz", "ABC", "xyz"},
  };
  for (const Case& c : cases) {
    const KxDASFilter filter(c.pattern, c.replace, WILDCARD);
    EXPECT_EQ(c.expected, filter.DoFilter(c.text)) << c.pattern << " / " << c.replace << " / " << c.text;
  }
}

TEST_F(KxDASFilterTest, RegexTable) {
  struct Case {
    const char* pattern;
    const char* replace;
    const char* text;
    const char* expected;
  };
  // Groups can change places: abc-42 has $1 = abc and $2 = 42, which gives 42-abc.
  const Case cases[] = {
      {"O", "0", "foo", "f00"},   {"^([a-z]+)-([0-9]+)$", "$2-$1", "abc-42", "42-abc"},
      {".*", "", "anything", ""}, {"abc", "x", "ABC", "x"},
      {"q", "x", "abc", "abc"},
  };
  for (const Case& c : cases) {
    const KxDASFilter filter(c.pattern, c.replace, REGEX);
    EXPECT_TRUE(filter.IsValid());
    EXPECT_EQ(c.expected, filter.DoFilter(c.text)) << c.pattern;
  }
  KxWString result;
  // Also shows that LCL_REGEX survives the cast to the other enumeration.
  const KxDASFilter wide(KxWString(L"O"), KxWString(L"0"), LCL_REGEX);
  EXPECT_EQ(KxWString(L"f00"), wide.DoFilter(KxWString(L"foo"), result));
}

TEST_F(KxDASFilterTest, InvalidRegexLeavesTextsAlone) {
  // The captures must exist before the filter, whose constructor already reports the failure.
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  kxtest::EventLogCapture events;
  const KxDASFilter filter("(", "x", REGEX);
  EXPECT_FALSE(filter.IsValid());
  EXPECT_EQ("abc", filter.DoFilter("abc"));
  EXPECT_TRUE(capture.Contains("Failed to process regex: ( - x"));
  EXPECT_TRUE(events.HasEvent(0x315C000C, 0x15C8000));
  EXPECT_EQ("( | x", events.ArgsOf(0x315C000C));
}

TEST_F(KxDASFilterTest, PathologicalPatternReturnsTheText) {
  kxtest::EventLogCapture events;
  // This pattern compiles; the nested repeats over forty letters with no final b make the matching
  // itself throw.
  const KxDASFilter filter("(a*)*b", "x", REGEX);
  const std::string text(40, 'a');
  EXPECT_EQ(text, filter.DoFilter(text));
  EXPECT_TRUE(events.HasEvent(0x315C000C));
}

TEST_F(KxDASFilterTest, TypeNamesAndPrint) {
  EXPECT_EQ(WILDCARD, KxDASFilter::StringToEFilter("regex"));
  EXPECT_EQ(REGEX, KxDASFilter::StringToEFilter("Regex"));
  EXPECT_EQ("Regex", KxDASFilter::EFilterToString(REGEX));
  // The value 5 matches no branch of its own and falls to Wildcard.
  EXPECT_EQ("Wildcard", KxDASFilter::EFilterToString(static_cast<DASFilterType>(5)));
  KxDASFilter filter("p", "r", REGEX);
  std::ostringstream out;
  filter.PrintSelf(out);
  EXPECT_EQ("    Pattern: p\n    Replace: r\n    Type: 1\n", out.str());
}

}  // namespace
