/*
 * Checks the binary format, the file and folder operations and the search for a free file name
 * against real files with relative names. The format tests compare raw bytes as well as values
 * read back, so a matching mistake in writer and reader would still show. Failure tests look at
 * the result, at the untouched output variable or file, and at the captured log text. The last
 * test runs the search on a second thread and steers it through a fake clock and a sleep hook, so
 * it does not depend on real time.
 */
#include "KxDSFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "FakeClock.h"
#include "KxFileSystem.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "SleepSeam.h"
#include "TempCwd.h"

namespace {

// Reads through the standard library rather than KxDSFile, so the bytes are judged independently
// of the code under test. A file that cannot be opened gives an empty string.
std::string DsReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KxDSFileTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  kxtest::TempCwd cwd;
};

TEST_F(KxDSFileTest, IntegersAreBigEndian) {
  {
    KxDSFile file;
    file.Open("n.dat", "wb");
    // The casts pick the overload, and so the number of bytes: 2 + 4 + 1 = 7 in the file.
    EXPECT_TRUE(file.Write(static_cast<unsigned short>(0x1234)));
    EXPECT_TRUE(file.Write(static_cast<KxDSFile::UINT32>(0x01020304)));
    EXPECT_TRUE(file.Write(static_cast<unsigned char>(0xAB)));
    file.Close();
  }
  EXPECT_EQ(std::string("\x12\x34\x01\x02\x03\x04\xAB", 7), DsReadAll("n.dat"));
  KxDSFile file;
  file.Open("n.dat", "rb");
  unsigned short s = 0;
  KxDSFile::UINT32 l = 0;
  unsigned char c = 0;
  EXPECT_TRUE(file.Read(s));
  EXPECT_TRUE(file.Read(l));
  EXPECT_TRUE(file.Read(c));
  EXPECT_EQ(0x1234, s);
  EXPECT_EQ(0x01020304u, l);
  EXPECT_EQ(0xAB, c);
}

TEST_F(KxDSFileTest, StringsRoundTripWithTheirPrefix) {
  // The sizes sit on the format's edges: 127 is the last with a one-byte prefix and 128 the first
  // with the marker, 131 just fills the reader's stack buffer, and 65535 is the longest allowed.
  const std::pair<std::size_t, unsigned char> cases[] = {{0, 0x00},   {127, 0x7F}, {128, 0x80},
                                                         {130, 0x80}, {131, 0x80}, {65535, 0x80}};
  for (const auto& [length, first] : cases) {
    SCOPED_TRACE(length);
    std::string value(length, 'x');
    // Cycling letters reveal lost or shifted bytes, which a run of one character would hide. None
    // of them is zero, so the reader's cut at a zero byte does not interfere.
    for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
    {
      KxDSFile file;
      file.Open("s.dat", "wb");
      ASSERT_TRUE(file.Write(value));
      file.Close();
    }
    std::string bytes = DsReadAll("s.dat");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(first, static_cast<unsigned char>(bytes[0]));
    // One prefix byte or three: 127 characters take 128 bytes, 128 characters take 131.
    EXPECT_EQ(length + (length < 128 ? 1 : 3), bytes.size());
    KxDSFile file;
    file.Open("s.dat", "rb");
    // The old content shows that reading a zero-length string really empties the variable.
    std::string back = "old";
    EXPECT_TRUE(file.Read(back));
    EXPECT_EQ(value, back);
  }
}

TEST_F(KxDSFileTest, ReadingStoredForms) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string value;
  };
  // The first three rows are a stored zero byte that ends the value, 0x90 used directly as the
  // length 144, and the marker with 00 C8 = 200. Explicit sizes keep the embedded zero bytes, and
  // the split literals stop a following "a" from being read as part of the hex escape.
  const Case cases[] = {
      {std::string("\x03" "a\0b", 4), true, "a"},
      {std::string("\x90") + std::string(144, 'q'), true, std::string(144, 'q')},
      {std::string("\x80\x00\xC8", 3) + std::string(200, 'z'), true, std::string(200, 'z')},
      {std::string("\x05" "ab"), false, "untouched"},   // cut string
      {std::string(""), false, "untouched"},             // nothing left
      {std::string("\x80\x01", 2), false, "untouched"},  // cut length
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message from an earlier row cannot satisfy the check.
    kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
    kxtest::WriteFile("r.dat", c.bytes);
    KxDSFile file;
    file.Open("r.dat", "rb");
    std::string value = "untouched";
    EXPECT_EQ(c.ok, file.Read(value));
    EXPECT_EQ(c.value, value);
    if (!c.ok) {
      EXPECT_TRUE(capture.Contains("end of file"));
    }
  }
}

TEST_F(KxDSFileTest, ShortIntegerReadsFail) {
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  // Three bytes, one short of a 32-bit integer.
  kxtest::WriteFile("i.dat", std::string("\x01\x02\x03", 3));
  KxDSFile file;
  file.Open("i.dat", "rb");
  KxDSFile::UINT32 value = 7;
  EXPECT_FALSE(file.Read(value));
  EXPECT_EQ(7u, value);
  EXPECT_TRUE(capture.Contains("Failed to read UIN32 from file: end of file"));
  unsigned char byte = 9;
  // The failed read above has already used up the three bytes, so not even a single byte is left.
  EXPECT_FALSE(file.Read(byte));
  EXPECT_TRUE(capture.Contains("Failed to read UCHAR from file: end of file"));
}

TEST_F(KxDSFileTest, OverlongStringIsRefused) {
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  KxDSFile file;
  file.Open("o.dat", "wb");
  // One byte over the limit. The size is tested before the prefix goes out, so the file opened
  // here stays empty.
  EXPECT_FALSE(file.Write(std::string(65536, 'x')));
  file.Close();
  EXPECT_EQ("", DsReadAll("o.dat"));
  EXPECT_TRUE(capture.Contains("Failed to write string from file string longer than 65535 bytes"));
}

TEST_F(KxDSFileTest, NameOperations) {
  std::string name = "ldap.example:389";
  EXPECT_EQ("ldap_example_389", KxDSFile::NormalizeFileName(name));
  name = "my server-1";
  EXPECT_EQ("my server-1", KxDSFile::NormalizeFileName(name));
  // The characters before the "x" are the whole replaced set; those from "x" on must come through
  // unchanged.
  name = "!\"#$%&'*+./:;=?@\\^`x(),<>[]{}|~";
  EXPECT_EQ("___________________x(),<>[]{}|~", KxDSFile::NormalizeFileName(name));
  const std::pair<std::string, std::string> slashes[] = {{"", ""}, {"/tmp/", "/tmp/"}, {"/tmp", "/tmp/"}};
  // The pair is taken by value because AddBackslash needs a string it can modify, and the table is
  // const.
  for (auto [in, out] : slashes) EXPECT_EQ(out, KxDSFile::AddBackslash(in));
  const std::pair<const char*, const char*> names[] = {{"/a/b.dat", "b.dat"}, {"/a/", ""}, {"b.dat", "b.dat"}};
  for (const auto& [path, file] : names) {
    // Starts non-empty so that the "/a/" case proves the result is overwritten with an empty name.
    std::string result = "x";
    KxDSFile::ExtractFilename(path, result);
    EXPECT_EQ(file, result);
  }
}

TEST_F(KxDSFileTest, MovingReplacingShiftingAndCopying) {
  kxtest::WriteFile("main.dat", "main");
  bool noTemp = false;
  // With no temporary file the main file is still removed, and the call counts as a success.
  EXPECT_TRUE(KxDSFile::ShiftFiles("main.dat.tmp", "main.dat", noTemp));
  EXPECT_TRUE(noTemp);
  EXPECT_FALSE(KxFileSystem::Exists("main.dat"));
  kxtest::WriteFile("main.dat.tmp", "new");
  EXPECT_TRUE(KxDSFile::ShiftFiles("main.dat.tmp", "main.dat", noTemp));
  EXPECT_FALSE(noTemp);
  EXPECT_EQ("new", DsReadAll("main.dat"));

  kxtest::WriteFile("b.bak", "old backup");
  // Nothing to back up, so the old backup has to survive; the next call, with a real file,
  // replaces it.
  EXPECT_TRUE(KxDSFile::ReplaceFile("b.bak", "missing.dat"));
  EXPECT_EQ("old backup", DsReadAll("b.bak"));
  EXPECT_TRUE(KxDSFile::ReplaceFile("b.bak", "main.dat"));
  EXPECT_EQ("new", DsReadAll("b.bak"));
  EXPECT_FALSE(KxFileSystem::Exists("main.dat"));

  kxtest::WriteFile("ten.dat", "0123456789");
  // Appending creates the missing file, and the second call adds another ten bytes, which makes
  // 20. The copy without append then starts over at 10.
  EXPECT_TRUE(KxDSFile::CopyFile("copy.dat", "ten.dat", true));
  EXPECT_TRUE(KxDSFile::CopyFile("copy.dat", "ten.dat", true));
  EXPECT_EQ(20u, DsReadAll("copy.dat").size());
  EXPECT_TRUE(KxDSFile::CopyFile("copy.dat", "ten.dat", false));
  EXPECT_EQ(10u, DsReadAll("copy.dat").size());
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  // The destination exists and would be emptied by "wb"; its size of 10 afterwards proves that the
  // source is opened first.
  EXPECT_FALSE(KxDSFile::CopyFile("copy.dat", "absent.dat", false));
  EXPECT_TRUE(capture.Contains("Failed to open file: absent.dat. "));
  EXPECT_EQ(10u, DsReadAll("copy.dat").size());

  EXPECT_TRUE(KxDSFile::MoveFile("ten.dat", "eleven.dat"));
  EXPECT_TRUE(KxDSFile::RemoveFile("eleven.dat"));
  // The file is already gone, which still counts as success.
  EXPECT_TRUE(KxDSFile::RemoveFile("eleven.dat"));
}

TEST_F(KxDSFileTest, FolderOperations) {
  ASSERT_TRUE(KxDSFile::CheckCreateFolder("d"));
  // One folder is given without a trailing slash and one with it; both forms are accepted.
  ASSERT_TRUE(KxDSFile::CheckCreateFolder("d/sub/"));
  kxtest::WriteFile("d/keep.dat", "k");
  kxtest::WriteFile("d/x.dat", "x");
  kxtest::WriteFile("d/sub/inner.dat", "i");
  // The exclusion is by bare name here. The subfolder is skipped and not entered, so its file
  // remains.
  EXPECT_TRUE(KxDSFile::DeleteAllFiles("d/", StringSet_t{"keep.dat"}));
  EXPECT_TRUE(KxFileSystem::Exists("d/keep.dat"));
  EXPECT_FALSE(KxFileSystem::Exists("d/x.dat"));
  EXPECT_TRUE(KxFileSystem::Exists("d/sub/inner.dat"));

  ASSERT_TRUE(KxDSFile::CheckCreateFolder("l"));
  // Written in reverse order, so that the sorted result does not merely repeat the order of
  // creation.
  kxtest::WriteFile("l/b.dat", "b");
  kxtest::WriteFile("l/a.dat", "a");
  std::vector<KxPath> files;
  ASSERT_TRUE(KxDSFile::GetFilesInDirectory("l/", files, true));
  std::vector<std::string> names;
  for (const KxPath& path : files) names.push_back(path.GetPath());
  EXPECT_EQ((std::vector<std::string>{".", "..", "a.dat", "b.dat"}), names);

  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  EXPECT_FALSE(KxDSFile::GetFilesInDirectory("missing/", files, true));
  EXPECT_TRUE(capture.Contains("Failed to get list of files in directory: missing/. "));
}

TEST_F(KxDSFileTest, UniqueFileNamesWaitASecondPerClash) {
  kxtest::FakeClock clock(1704164645);  // 2024-01-02 03:04:05 UTC
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  std::string result;
  ASSERT_TRUE(KxDSFile::GetUniqueFileName("p_", "_add.ldif", "./", nullptr, result));
  EXPECT_EQ("p_20240102030405-_add.ldif", result);

  ASSERT_TRUE(KxDSFile::CheckCreateFolder("check"));
  // The first call only returned this name and created nothing, so the test makes the file itself.
  // Second 05 is now taken in the working folder and 06 in the other one, which leaves 07 as the
  // first free name after two waits.
  kxtest::WriteFile("p_20240102030405-_add.ldif", "");
  kxtest::WriteFile("check/p_20240102030406-_add.ldif", "");
  {
    kxtest::SleepSeam seam;
    // Runs on its own thread because the search blocks in its sleep until this thread lets it go
    // on.
    auto found = std::async(std::launch::async, [&] {
      std::string name;
      const std::string check = "check/";
      bool ok = KxDSFile::GetUniqueFileName("p_", "_add.ldif", "./", &check, name);
      return std::make_pair(ok, name);
    });
    for (std::size_t i = 1; i <= 2; ++i) {
      // Waiting for the sleep ensures that the current name has already been tried. The clock must
      // move before the sleep is completed, or the search could build the same second again and
      // count an extra clash.
      ASSERT_TRUE(seam.WaitForSleeps(i));
      clock.Advance(KxTimePeriod(0, 0, 0, 1));
      seam.Complete();
    }
    auto [ok, name] = found.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ("p_20240102030407-_add.ldif", name);
    // Each clash asks for exactly one wait of 1000 milliseconds.
    EXPECT_EQ((std::vector<long>{1000, 1000}), seam.Requested());
  }
  {
    // Every second is taken: ten names, nine waits, then the fatal line.
    for (int s = 7; s < 7 + 10; ++s) {
      // The clock stands at second 07 after the two steps above, so seconds 07 to 16 are filled.
      // Seconds below ten get a leading zero to match the two-digit format.
      kxtest::WriteFile("p_202401020304" + std::to_string(s).insert(0, s < 10 ? "0" : "") + "-_add.ldif", "");
    }
    kxtest::SleepSeam seam;
    auto found = std::async(std::launch::async, [&] {
      std::string name;
      return KxDSFile::GetUniqueFileName("p_", "_add.ldif", "./", nullptr, name);
    });
    // The steps take the clock from 07 to 16. The tenth clash, at 16, returns without sleeping, so
    // waiting for a tenth sleep would not succeed.
    for (std::size_t i = 1; i <= 9; ++i) {
      ASSERT_TRUE(seam.WaitForSleeps(i));
      clock.Advance(KxTimePeriod(0, 0, 0, 1));
      seam.Complete();
    }
    EXPECT_FALSE(found.get());
    EXPECT_TRUE(capture.Has(kstr::diag::LV_FATAL, "Failed to create unique file name for ldif file in ./"));
  }
}

}  // namespace
