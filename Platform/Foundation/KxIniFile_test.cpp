/*
 * Drives KxIniFile through both of its interfaces, the static calls by file name and the open
 * object, against small files written into a kxtest::TempCwd. Tables of cases feed most read and
 * write checks; writes are judged by the exact bytes left on disk. Refused values are checked
 * through a warning handler that appends to a vector shared by two tests, so these clear it first
 * and hand the default handler back afterwards.
 */
#include "KxIniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempCwd.h"

namespace {

// Binary mode keeps CR LF visible to the comparisons. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Server appears twice with client between, Port also stands commented out, and Name and Port
// occur in both sections, so a lookup that ignored sections or stopped at the first block would
// give wrong answers.
const char kSample[] =
    "; leading comment\n"
    "Top = above any section\n"
    "[Server]\n"
    "  Name   =   alpha one  \n"
    "# Port = 1\n"
    "Port=8080\n"
    "Url = http://h/p?a=b&c=d\n"
    "Empty =\n"
    "\n"
    "[client]\n"
    "NAME = beta\n"
    "Port = 9090\n"
    "Flag = Yes\n"
    "[Server]\n"
    "Late = second block\n";

// `value` is compared only when `found` is true; on a miss the caller's string must keep its old
// content.
struct ReadCase {
  const char* section;
  const char* key;
  bool found;
  const char* value;
};

TEST(KxIniFile, ReadsBySectionAndKey) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("a.ini", kSample);
  // Empty must be found with "", which differs from a miss. Flag exists only under client, and
  // Name is not above the first header, so both lookups fail where they are asked.
  const ReadCase cases[] = {
      {"Server", "Name", true, "alpha one"},            // blanks trimmed both sides
      {"SERVER", "name", true, "alpha one"},            // names ignore case
      {"Server", "Port", true, "8080"},                 // commented-out entry skipped
      {"Server", "Url", true, "http://h/p?a=b&c=d"},    // split at the first '='
      {"Server", "Empty", true, ""},
      {"Server", "Late", true, "second block"},         // a section may appear twice
      {"Client", "Name", true, "beta"},
      {"", "Top", true, "above any section"},
      {"", "Name", false, ""},
      {"Server", "Flag", false, ""},
      {"Nope", "Port", false, ""},
      {"Server", "; leading comment", false, ""},
  };
  for (const ReadCase& c : cases) {
    std::string value = "unchanged";
    EXPECT_EQ(KxIniFile::GetIniFileStringValue("a.ini", c.section, c.key, value), c.found)
        << c.section << "/" << c.key;
    EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.section << "/" << c.key;
  }
  std::string value = "unchanged";
  EXPECT_FALSE(KxIniFile::GetIniFileStringValue("missing.ini", "Server", "Port", value));
  EXPECT_EQ(value, "unchanged");
}

TEST(KxIniFile, SectionEntries) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("a.ini", kSample);
  KxIniFile::NameValueMap_t entries;
  ASSERT_TRUE(KxIniFile::GetIniFileSectionEntries("a.ini", "server", entries));
  // Both Server blocks are merged, the commented Port is absent, and keys keep the spelling of the
  // file although the section was asked for in lower case.
  const KxIniFile::NameValueMap_t expected = {
      {"Empty", ""}, {"Late", "second block"}, {"Name", "alpha one"}, {"Port", "8080"}, {"Url", "http://h/p?a=b&c=d"}};
  EXPECT_EQ(entries, expected);
  KxIniFile::NameValueMap_t none;
  EXPECT_FALSE(KxIniFile::GetIniFileSectionEntries("a.ini", "Absent", none));
  EXPECT_FALSE(KxIniFile::GetIniFileSectionEntries("missing.ini", "Server", none));
  EXPECT_TRUE(none.empty());
}

// Lookup without a section: "name" meets Name under Server before NAME under client, and PORT
// gives 8080, not 9090.
TEST(KxIniFile, ByNameTakesFirstMatchInFileOrder) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("a.ini", kSample);
  KxIniFile ini("a.ini", false);
  ASSERT_TRUE(ini.IsOpen());
  std::string s;
  EXPECT_TRUE(ini.GetString("name", s));
  EXPECT_EQ(s, "alpha one");
  int port = -1;
  EXPECT_TRUE(ini.GetInt("PORT", port));
  EXPECT_EQ(port, 8080);
  bool flag = false;
  EXPECT_TRUE(ini.GetBoolean("Flag", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(ini.GetString("Nothing", s));
  ini.Close();
  EXPECT_FALSE(ini.GetString("Name", s));
}

// The handler is a plain function pointer and cannot carry state, so what it records has to live
// at namespace scope.
std::vector<std::string> g_iniWarnings;
void RecordIniWarning(const std::string& line) { g_iniWarnings.push_back(line); }

TEST(KxIniFile, GetIntAndGetBooleanRejectWhatTheyCannotRead) {
  kxtest::TempCwd cwd;
  g_iniWarnings.clear();
  KxIniFile::SetWarningHandler(&RecordIniWarning);
  // The explicit length 8 keeps the NUL inside the last entry. Its value is then three bytes, 7,
  // NUL, 8; strtol stops after the 7, short of the end, so GetInt must refuse it.
  kxtest::WriteFile("n.ini",
                    "[N]\nten=10\nneg=-5\ntext=12abc\nhuge=99999999999\nblank=\n"
                    "t=TRUE\nf=off\nz=0\nodd=maybe\n" + std::string("nul=7\0" "8\n", 8));
  KxIniFile ini("n.ini", false);
  struct IntCase {
    const char* name;
    int min, max;
    bool ok;
    int value;
  };
  // Bounds are inclusive, and 0 with 0 means no limit: ten passes 1 to 10 and fails 11 to 20,
  // while neg passes 0, 0 but fails 0, 100.
  const IntCase ints[] = {
      {"ten", 0, 0, true, 10},    {"ten", 1, 10, true, 10},  {"ten", 11, 20, false, 0},
      {"neg", 0, 0, true, -5},    {"neg", -10, -1, true, -5}, {"neg", 0, 100, false, 0},
      {"text", 0, 0, false, 0},   {"huge", 0, 0, false, 0},  {"blank", 0, 0, false, 0},
      {"missing", 0, 0, false, 0}, {"nul", 0, 0, false, 0},
  };
  for (const IntCase& c : ints) {
    int v = 12345;
    EXPECT_EQ(ini.GetInt(c.name, v, c.min, c.max), c.ok) << c.name << " [" << c.min << "," << c.max << "]";
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.name;
  }
  // Here `value` is checked for refused cases too: the variable starts as true, so odd and missing
  // must leave true.
  struct BoolCase {
    const char* name;
    bool ok, value;
  };
  const BoolCase bools[] = {{"t", true, true}, {"f", true, false}, {"z", true, false}, {"odd", false, true},
                            {"missing", false, true}};
  for (const BoolCase& c : bools) {
    bool v = true;
    EXPECT_EQ(ini.GetBoolean(c.name, v), c.ok) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  KxIniFile::SetWarningHandler(nullptr);
  // A present value that is refused is reported with the default kept; a missing or empty one is not.
  const std::string file = ini.GetPath();
  // The default quoted is whatever the variable held before the call, hence 12345 and true. The
  // NUL is shown as \x00, which followed by the 8 reads \x008.
  for (const std::string& line : {file + ": text = \"12abc\" is not a valid value; using the default 12345",
                                 file + ": ten = \"10\" is not a valid value; using the default 12345",
                                 file + ": odd = \"maybe\" is not a valid value; using the default true",
                                 file + ": nul = \"7\\x008\" is not a valid value; using the default 12345"}) {
    EXPECT_NE(std::find(g_iniWarnings.begin(), g_iniWarnings.end(), line), g_iniWarnings.end()) << line;
  }
  for (const std::string& line : g_iniWarnings) {
    EXPECT_EQ(std::string::npos, line.find("missing")) << line;
    EXPECT_EQ(std::string::npos, line.find("blank")) << line;
  }
}

// A null `before` means that the file does not exist when the write starts.
struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

TEST(KxIniFile, SetReplacesInPlaceOrAppendsToTheSection) {
  // Only the touched line is reformatted as "name = value", with the name as the file spells it:
  // key Y rewrites y. In the append case the end of A is first index 3, the [B] line, then steps
  // back over the blank to 2, where z goes.
  const WriteCase cases[] = {
      {"replace keeps comments and order", "; c\n[A]\nx = 1\n# y = 2\ny = 2\n", "a", "Y", "3",
       "; c\n[A]\nx = 1\n# y = 2\ny = 3\n"},
      {"first of two wins", "[A]\nk=1\nk=2\n", "A", "k", "9", "[A]\nk = 9\nk=2\n"},
      {"append at end of section, before blank lines", "[A]\nx=1\n\n[B]\ny=2\n", "A", "z", "3",
       "[A]\nx=1\nz = 3\n\n[B]\ny=2\n"},
      {"append to the last section", "[A]\nx=1\n", "A", "z", "v=w", "[A]\nx=1\nz = v=w\n"},
      {"new section at end", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n\n[B]\nk = v\n"},
      {"top section before first header", "t=1\n[A]\nx=1\n", "", "u", "2", "t=1\nu = 2\n[A]\nx=1\n"},
      {"CR LF kept", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny = 2\r\n"},
      {"missing file created", nullptr, "S", "k", "v", "[S]\nk = v\n"},
  };
  for (const WriteCase& c : cases) {
    kxtest::TempCwd cwd;
    if (c.before) kxtest::WriteFile("w.ini", c.before);
    EXPECT_TRUE(KxIniFile::SetIniFileStringValue("w.ini", c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ReadAll("w.ini"), c.after) << c.name;
  }
}

TEST(KxIniFile, SetRefusesWhatWouldNotReadBack) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("w.ini", "[A]\nx=1\n");
  // Written out, these would read back as nothing, a different key, a comment, a header or two
  // lines. They are refused before the check that issues warnings.
  for (const char* key : {"", "  ", "a=b", "; c", "[x", "k\nz"}) {
    EXPECT_FALSE(KxIniFile::SetIniFileStringValue("w.ini", "A", key, "v")) << key;
  }
  EXPECT_FALSE(KxIniFile::SetIniFileStringValue("w.ini", "A", "k", "two\nlines"));
  EXPECT_EQ(ReadAll("w.ini"), "[A]\nx=1\n");
  // The reader trims values: one with blanks at its ends would read back as
  // another, so it is refused by both writers, named, and nothing written.
  g_iniWarnings.clear();
  KxIniFile::SetWarningHandler(&RecordIniWarning);
  KxIniFile ini("w.ini", false);
  for (const char* value : {" v", "v ", "\tv", " "}) {
    EXPECT_FALSE(KxIniFile::SetIniFileStringValue("w.ini", "A", "k", value)) << value;
    EXPECT_FALSE(ini.WriteVariableAndValue("k", value)) << value;
  }
  EXPECT_TRUE(KxIniFile::SetIniFileStringValue("w.ini", "A", "k", "v w"));
  KxIniFile::SetWarningHandler(nullptr);
  EXPECT_EQ(ReadAll("w.ini"), "[A]\nx=1\nk = v w\n");
  // Four values through two writers give eight warnings, the static writer first in each pair.
  // Index 5 is therefore the object's refusal of the tab value, named without a section.
  ASSERT_EQ(g_iniWarnings.size(), 8u);
  EXPECT_EQ(g_iniWarnings[0], "w.ini: [A] k = \" v\" is not written: a value with blanks at its ends would read back "
                              "without them");
  EXPECT_EQ(g_iniWarnings[5], ini.GetPath() + ": k = \"\\x09v\" is not written: a value with blanks at its ends would "
                              "read back without them");
}

TEST(KxIniFile, DeleteKey) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("d.ini", "[A]\nk=1\nk=2\nj=3\n[B]\nk=4\n");
  EXPECT_TRUE(KxIniFile::DeleteIniFileKey("d.ini", "a", "K", false));
  EXPECT_EQ(ReadAll("d.ini"), "[A]\nk=2\nj=3\n[B]\nk=4\n");
  kxtest::WriteFile("d.ini", "[A]\nk=1\nk=2\nj=3\n[B]\nk=4\n");
  // Removing all matches stays within the section: k under B survives.
  EXPECT_TRUE(KxIniFile::DeleteIniFileKey("d.ini", "A", "k", true));
  EXPECT_EQ(ReadAll("d.ini"), "[A]\nj=3\n[B]\nk=4\n");
  EXPECT_TRUE(KxIniFile::DeleteIniFileKey("d.ini", "A", "absent", false));  // absent afterwards
  EXPECT_FALSE(KxIniFile::DeleteIniFileKey("missing.ini", "A", "k", false));
}

TEST(KxIniFile, OpenCreatesAndWriteVariableAndValue) {
  kxtest::TempCwd cwd;
  KxIniFile ini;
  EXPECT_FALSE(ini.Open("new.ini", false));
  EXPECT_FALSE(ini.IsOpen());
  EXPECT_FALSE(ini.WriteVariableAndValue("k", "v"));
  // A fixed mask makes the mode check independent of the environment. It is restored before the
  // ASSERT, which would leave the function early and keep the mask for the whole process.
  const mode_t oldMask = ::umask(022);
  const bool created = ini.Open("new.ini", true);
  ::umask(oldMask);
  ASSERT_TRUE(created);
  struct stat st;
  ASSERT_EQ(::stat("new.ini", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Ini files may hold credentials: a new one is the owner's alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  kxtest::WriteFile("new.ini", "[A]\nx = 1\n[B]\nX = 2\n");
  ASSERT_TRUE(ini.Open("new.ini", true));  // does not truncate an existing file
  EXPECT_TRUE(ini.WriteVariableAndValue("x", "7"));        // first match, in place
  // Appending goes by file position, so NewKey lands under B, the last section.
  EXPECT_TRUE(ini.WriteVariableAndValue("NewKey", "new"));  // appended at end of file
  EXPECT_EQ(ReadAll("new.ini"), "[A]\nx = 7\n[B]\nX = 2\nNewKey = new\n");
  std::string v;
  EXPECT_TRUE(ini.GetString("newkey", v));
  EXPECT_EQ(v, "new");

  // A change made by someone else since Open is not lost by the next write.
  ASSERT_TRUE(KxIniFile::SetIniFileStringValue("new.ini", "B", "Other", "o"));
  // The object's cached lines lack Other; it survives because the write starts from the file on
  // disk.
  EXPECT_TRUE(ini.WriteVariableAndValue("x", "8"));
  EXPECT_TRUE(KxIniFile::GetIniFileStringValue("new.ini", "B", "Other", v));
  EXPECT_EQ(v, "o");
}

TEST(KxIniFile, WriteKeepsModeAndLeavesNoTemporaryFile) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("m.ini", "[A]\nx=1\n");
  // The rewrite replaces the file by renaming, so its mode must be carried over; 0640 differs from
  // the 0600 given to new files.
  ASSERT_EQ(::chmod("m.ini", 0640), 0);
  ASSERT_TRUE(KxIniFile::SetIniFileStringValue("m.ini", "A", "x", "2"));
  struct stat st;
  ASSERT_EQ(::stat("m.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The temporary file is made beside the target, so a leftover would raise the count to 2.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
