// The das.ini conversion on golden files in a temporary directory.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "KxDirHost.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

// Binary mode keeps line ends as they are for the byte comparison. A missing file gives an empty
// text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Brings the conversion's rules together in one file: two comments that are reworded, four that
// are taken out, a removed key with an empty line after it, three renamed keys, a run of empty
// lines, and a commented-out old key that must stay.
const char kOldLayout[] =
    "[DAS]\n"
    "# Maximum amount of memory that Directory Agent can use\n"
    "MaxMemory=0\n"
    "# Path to the folder that Directory Agent should use to store directory service providers snapshot data\n"
    "SnapshotDir=./snapshots/\n"
    "# List of additional LDAP attibutes (separated by | ) that Directory Agent should request from directory "
    "service providers\n"
    "IncludeAttributes=mail|cn\n"
    "\n"
    "# Number of seconds that Directory Agent shall wait between reconnection to Synchronization Service\n"
    "SyncServiceRetryDelay=30\n"
    "# Number of times that Directory Agent shall retry connecting to Directory Server\n"
    "DirServiceRetryCount=3\n"
    "# Number of seconds that Directory Agent shall wait between reconnection to Directory Server\n"
    "DirServiceRetryDelay=20\n"
    "\n"
    "\n"
    "\n"
    "#SyncServiceRetryDelay=1\n"
    "LogLevel=2\n";

// The empty line before the synchronization comment is not the one from the old file. That one
// goes with IncludeAttributes, and the converter writes its own before the first renamed key. Of
// the three empty lines further down, one is left.
const char kConverted[] =
    "[DAS]\n"
    "# Maximum amount of memory in MB that Directory Agent can use\n"
    "MaxMemory=0\n"
    "# Path to the folder that Directory Agent should use to store Directory Server snapshot data\n"
    "SnapshotDir=./snapshots/\n"
    "\n"
    "# Number of seconds that Directory Agent shall wait between reconnection to Synchronization Service\n"
    "SyncServiceRetryInterval=30\n"
    "# Number of times that Directory Agent shall retry connecting to Directory Server\n"
    "DirServerRetryCount=3\n"
    "# Number of seconds that Directory Agent shall wait between reconnection to Directory Server\n"
    "DirServerRetryInterval=20\n"
    "\n"
    "#SyncServiceRetryDelay=1\n"
    "LogLevel=2\n";

// `cwd` is declared before `host` and so is built first, because the host's constructor already
// looks for "das.ini" in the working directory.
class DirHostUpgradeTest : public ::testing::Test {
 protected:
  // The comment counter belongs to the process, so without this a test's output would depend on
  // the tests that ran before it.
  void SetUp() override { KxDirHost::ResetUpgradeCounters(); }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Writes the text as "das.ini", converts it and returns the code; the error output is left in
  // `err`.
  int Convert(const std::string& text) {
    kxtest::WriteFile("das.ini", text);
    testing::internal::CaptureStderr();
    const int result = host.UpgradeIniFile76();
    err = testing::internal::GetCapturedStderr();
    return result;
  }

  kxtest::TempCwd cwd;
  KxDirHost host;
  std::string err;
};

TEST_F(DirHostUpgradeTest, OldLayoutConvertsByteForByte) {
  ASSERT_EQ(Convert(kOldLayout), 0);
  EXPECT_EQ(Slurp("das.ini"), kConverted);
  // The old file must survive unchanged under its new name, and the work file must be gone after
  // the last move.
  EXPECT_EQ(Slurp("das.ini.7.5"), kOldLayout);
  EXPECT_FALSE(std::ifstream("das.ini.7.6").good());
  EXPECT_TRUE(err.empty());
}

TEST_F(DirHostUpgradeTest, KeysAndLines) {
  // Each case isolates one rule. Only SyncServiceRetryDelay brings an empty line with it, so the
  // cases that begin with DirServiceRetryCount start directly with the comment. That comment is
  // the synchronization one because comments are handed out by order, not by key.
  const struct {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"leading blanks kept; the first converted key gets the empty line and the moved comment",
       "[DAS]\n  SyncServiceRetryDelay=30\n",
       "[DAS]\n\n# Number of seconds that Directory Agent shall wait between reconnection to Synchronization "
       "Service\n  SyncServiceRetryInterval=30\n"},
      {"a prefix match converts the longer key too", "DirServiceRetryCountMax=4\n",
       "# Number of seconds that Directory Agent shall wait between reconnection to Synchronization Service\n"
       "DirServerRetryCountMax=4\n"},
      {"the old key wins over the new one", "DirServiceRetryCount=3\nDirServerRetryCount=5\n",
       "# Number of seconds that Directory Agent shall wait between reconnection to Synchronization Service\n"
       "DirServerRetryCount=3\n"},
      {"three empty lines become one; the first line is never dropped", "\nA=1\n\n\n\nB=2\n", "\nA=1\n\nB=2\n"},
      {"an empty line after a removed key goes too", "A=1\nIncludeAttributes=x\n\nB=2\n", "A=1\nB=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh counter; otherwise the earlier conversions would have used up some
    // of the three comments.
    KxDirHost::ResetUpgradeCounters();
    ASSERT_EQ(Convert(c.in), 0);
    EXPECT_EQ(Slurp("das.ini"), c.out);
  }
}

// The first run converts three keys and takes the counter from 3 to 6. The second still renames
// its keys, but writes no comment and no empty line before them.
TEST_F(DirHostUpgradeTest, ASecondRunInOneProcessMovesNoComments) {
  ASSERT_EQ(Convert(kOldLayout), 0);
  ASSERT_EQ(Convert("[DAS]\nSyncServiceRetryDelay=30\nDirServiceRetryDelay=20\n"), 0);
  EXPECT_EQ(Slurp("das.ini"), "[DAS]\nSyncServiceRetryInterval=30\nDirServerRetryInterval=20\n");
}

TEST_F(DirHostUpgradeTest, FailuresAndPermissions) {
  // Convert is not used here, because it would create the very file whose absence is tested.
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.UpgradeIniFile76(), -3);  // no das.ini
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open das.ini file.\n\n");

  // The converted file keeps the old one's mode: it holds the same secrets.
  kxtest::WriteFile("das.ini", "[DAS]\nSyncServiceAuthPasswd=secret\n");
  // A mode narrower than the usual default shows that the converted file takes it over and does
  // not keep the one it was created with.
  ASSERT_EQ(chmod("das.ini", 0600), 0);
  ASSERT_EQ(host.UpgradeIniFile76(), 0);
  struct stat st {};
  ASSERT_EQ(stat("das.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DirHostUpgradeTest, ParamAndCommentRules) {
  // `pos` is the index just after the key, so leading blanks count: " \tKey" ends at 5. The
  // comparison is case-sensitive, an empty key matches at once, and a line that begins with "#"
  // does not match.
  const struct {
    const char* line;
    const char* key;
    bool match;
    size_t pos;
  } params[] = {{"Key=1\n", "Key", true, 3},  {" \tKey=1\n", "Key", true, 5}, {"#Key=1\n", "Key", false, 0},
                {"key=1\n", "Key", false, 0}, {"KeyMore=1\n", "Key", true, 3}, {"\n", "", true, 0},
                {"\n", "Key", false, 0}};
  for (const auto& p : params) {
    SCOPED_TRACE(p.line);
    // The starting value matches no expected position, so a FindParam that left `pos` alone would
    // be noticed.
    size_t pos = 99;
    EXPECT_EQ(host.FindParam(p.line, p.key, pos), p.match);
    // Without a match the position carries no meaning and is not compared.
    if (p.match) {
      EXPECT_EQ(pos, p.pos);
    }
  }
  bool isComment = false;
  EXPECT_TRUE(host.FindComment("# Note more\n", "# Note", isComment));
  EXPECT_TRUE(isComment);
  EXPECT_TRUE(host.FindComment("#xNote\n", "yxNote", isComment));  // the "#" stands for the first character
  // The line ends at index 4, where the comment still has its "t", so the NUL makes the
  // difference.
  EXPECT_FALSE(host.FindComment("# No", "# Note", isComment));
  // An empty comment matches even a line without "#", and `isComment` must still be set to false,
  // as it is determined before that rule applies.
  EXPECT_TRUE(host.FindComment("plain\n", "", isComment));
  EXPECT_FALSE(isComment);
}

}  // namespace
