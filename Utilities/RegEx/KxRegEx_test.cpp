/*
 * Checks pattern trimming, case handling, sub-expression extraction and the reports printed on
 * failure. Reports go to standard output, so the failure tests capture it and look for the
 * expected fragments.
 */
#include "KxRegEx.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(KxRegExTest, OptimizeTable) {
  struct Case {
    const char* in;
    bool changed;
    const char* out;
  };
  // Where nothing is removed, the expected text is the initial "keep", which shows that the output
  // was not written. ".*.*" shrinks only to ".*", because the trimming does not go on once two
  // characters are left.
  const Case cases[] = {
      {"", false, "keep"},      {"a", false, "keep"},     {".*", false, "keep"},  {".*abc.*", true, "abc"},
      {".*.*x", true, "x"},     {"x.*.*", true, "x"},     {".*.*", true, ".*"},   {"..*", true, "."},
      {"ab\\.*", false, "keep"}, {".*ab\\.*", true, "ab\\.*"}, {".*ab", true, "ab"}, {".*a.*", true, "a"},
      {"ab.*", true, "ab"},     {"ab.*\\.*", false, "keep"}, {".*ab.*\\.*", true, "ab.*\\.*"},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(c.changed, KxRegEx::Optimize(c.in, out)) << c.in;
    EXPECT_EQ(c.out, out) << c.in;
  }
}

TEST(KxRegExTest, SearchAndMatchIgnoreCase) {
  KxRegEx r("B", true, false);
  EXPECT_TRUE(r.Search("abc"));
  EXPECT_FALSE(r.Match("abc"));
  EXPECT_EQ("B", r.Original());
  KxRegEx exact("B", false, false);
  EXPECT_FALSE(exact.Search("abc"));
}

TEST(KxRegExTest, SubExpressionExtraction) {
  // Index 1 exists but takes no part in matching "a", so it gives an empty text; index 2 is beyond
  // the pattern and changes nothing.
  KxRegEx r("a(x)?", true, true);
  std::string out = "unchanged";
  EXPECT_TRUE(r.Search("a", 1, out));
  EXPECT_EQ("", out);
  out = "unchanged";
  EXPECT_TRUE(r.Search("a", 2, out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(r.Search("zzax", 0, out));
  EXPECT_EQ("ax", out);
  EXPECT_FALSE(r.Search("zzz", 0, out));
  EXPECT_EQ("ax", out);
}

TEST(KxRegExTest, BadPatternThrowsFromConstructor) {
  testing::internal::CaptureStdout();
  // The unclosed group makes the compilation fail.
  EXPECT_THROW(KxRegEx("(abc", true, false), std::exception);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("Boost Ctor Exception: "));
  EXPECT_NE(std::string::npos, printed.find("Pattern: (abc\n"));
  EXPECT_NE(std::string::npos, printed.find("\nWhen: "));
}

// A search the library gives up on is reported and counts as no match; a
// URL's password never reaches the report.
TEST(KxRegExTest, SearchFailuresAreReportedWithoutPasswords) {
  // The nested repeats can split a text in a huge number of ways, and no target holds the final Q
  // in either case, so the library gives up with an exception.
  const KxRegEx r("(.*.*)*Q", true, false);
  struct Case {
    const char* target;
    const char* printed;
  };
  // Only the first target has a password; the same word in a path or as a bare user name is
  // printed unchanged.
  const Case cases[] = {
      {"http://u:secret@h/x", "Target: http://u:****@h/x\n"},
      {"http://h/x/secret/y", "Target: http://h/x/secret/y\n"},
      {"http://secret@h/x", "Target: http://secret@h/x\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.Search(c.target));
    std::string out = "unchanged";
    EXPECT_FALSE(r.Search(c.target, 1, out));
    EXPECT_EQ("unchanged", out);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Position 0 means that nothing is printed ahead of the first report.
    EXPECT_EQ(0u, printed.find("Boost Search Exception: The complexity")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Pattern: (.*.*)*Q\n"));
    EXPECT_NE(std::string::npos, printed.find("Pattern: (.*.*)*Q index: 1\n"));
    EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    EXPECT_NE(std::string::npos, printed.find("When: "));
    // Starting at 5 skips the colon of "http:" at position 4, so this picks the target with a user
    // and password.
    if (std::string(c.target).find(':', 5) != std::string::npos) {
      EXPECT_EQ(std::string::npos, printed.find("secret")) << printed;
    }
  }
}
