/*
 * Checks the helpers against fixed values and, for the install path and debug log, against a
 * temporary directory and captured events. Those two keep process-wide state, so the tests set the
 * path themselves and reset the cached level before each new level file.
 */
#include "Utilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include "EventLogCapture.h"
#include "KxApplication.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

TEST(UtilitiesTest, CopyStringLimitsAndNulls) {
  char buf[5] = "zzzz";
  EXPECT_STREQ(copyString(buf, 5, "abcdefgh"), "abcd");
  EXPECT_STREQ(copyString(buf, 5, nullptr), "");
  buf[0] = 'q';
  EXPECT_EQ(copyString(buf, 0, "x"), buf);  // size below 1: untouched
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(copyString(nullptr, 5, "x"), nullptr);
}

TEST(UtilitiesTest, BigEndianHelpers) {
  const unsigned char minusTwo[] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(tolong(minusTwo), -2);
  const unsigned char big[] = {0x80, 0x00, 0x00, 0x01};
  // 0x80000001 has the sign bit set and stands for -2147483648 + 1.
  EXPECT_EQ(tolong(big), -2147483647L);
  const unsigned char s[] = {0xFF, 0xFE};
  EXPECT_EQ(toshort(s), -2);
  EXPECT_EQ(tolong(nullptr), 0);
  EXPECT_EQ(toshort(nullptr), 0);

  unsigned char out[4] = {};
  EXPECT_EQ(tolongbytes(out, 0x01020304), out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(tolong(tolongbytes(out, -123456)), -123456);
  EXPECT_EQ(toshort(toshortbytes(out, -300)), -300);
  EXPECT_EQ(tolongbytes(nullptr, 1), nullptr);
  EXPECT_EQ(toshortbytes(nullptr, 1), nullptr);
}

TEST(UtilitiesTest, InstallPathIsAbsoluteWithOneSlashAndBecomesTheWorkingDirectory) {
  kxtest::TempCwd cwd;
  ASSERT_EQ(::mkdir("x", 0700), 0);
  SetInstallPath("x");
  EXPECT_EQ(GetInstallPath(), cwd.path() + "/x/");
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(std::string(here) + "/", GetInstallPath());

  // Given in full, because the working directory is now x itself and a relative "x" would be
  // looked up inside it.
  SetInstallPath(cwd.path() + "/x/");  // already ends with a slash
  EXPECT_EQ(GetInstallPath(), cwd.path() + "/x/");

  kxtest::EventLogCapture events;
  SetInstallPath("no-such-dir");
  EXPECT_EQ(GetInstallPath(), cwd.path() + "/x/");  // kept
  ASSERT_TRUE(events.HasEvent(0x10010001, 0x648001));
  EXPECT_EQ(events.ArgsOf(0x10010001), "no-such-dir: must be prefixed with a path.\n");
  SetInstallPath(cwd.path());
}

TEST(UtilitiesTest, DebugLevelFileFiltersAndPrefixes) {
  kxtest::TempCwd cwd;
  SetInstallPath(cwd.path());
  struct Case {
    const char* file;  // null: no level file
    int emittedUpTo;
  };
  // Only the first byte is read, so "x9" gives 0 although a digit follows.
  const Case cases[] = {{"2", 2}, {nullptr, 3}, {"", 0}, {"x9", 0}, {"9", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    ::unlink(".DEBUG_LEVEL");
    // The previous case's file is gone by now, so the null case really runs without one.
    if (c.file) kxtest::WriteFile(".DEBUG_LEVEL", c.file);
    // Without the reset every later case would be judged by the level cached in the first.
    debugLogReset();
    kxtest::EventLogCapture events;
    for (int level = 0; level <= 9; ++level) debugLog2(level, ("t" + std::to_string(level)).c_str());
    auto records = events.Events();
    // Levels count from 0, so a debug level of 2 lets three texts through: t0, t1 and t2.
    ASSERT_EQ(records.size(), static_cast<size_t>(c.emittedUpTo + 1));
    EXPECT_EQ(records[0].file, "Utilities");
    EXPECT_EQ(records[0].line, 107);
    for (size_t i = 0; i < records.size(); ++i) {
      const char* prefix = i == 1 ? "Error: " : i == 2 ? "Warning: " : i == 3 ? "Info: " : "";
      ASSERT_EQ(records[i].args.size(), 1u);
      EXPECT_EQ(records[i].args[0], prefix + std::string("t") + std::to_string(i));
    }
  }
  // Without an application object nothing is written.
  debugLogReset();
  kxtest::EventLogCapture events;
  {
    // Level 0 would pass any debug level, so an empty capture can only come from the absent
    // application.
    kxtest::ScopedSingleton<KxApplication> none(nullptr);
    debugLog2(0, "hidden");
  }
  EXPECT_TRUE(events.Events().empty());
  // Drops the level cached from this test's directory, so the next debugLog2 reads the file anew.
  debugLogReset();
}

}  // namespace
