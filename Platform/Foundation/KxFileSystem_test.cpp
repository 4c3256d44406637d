/*
 * Exercises the path operations against real files, each test in its own temporary working
 * directory, so relative names such as "f" cannot clash between tests. The replacing operations
 * are checked from two sides: a descriptor opened beforehand must still read the old content, and
 * a directory listing afterwards must show no leftover temporary file. Failure cases check that an
 * exception is thrown and, where something could be damaged, that the target is unchanged.
 */
#include "KxFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KxException.h"
#include "TempCwd.h"

namespace {

// Gives an empty string for a file that cannot be opened as well as for an empty one, so only a
// comparison with non-empty text also proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(KxFileSystem, QueriesOnFilesDirsAndMissingPaths) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("f", "12345");
  EXPECT_TRUE(KxFileSystem::Exists("f"));
  EXPECT_FALSE(KxFileSystem::IsDir("f"));
  EXPECT_EQ(KxFileSystem::GetFileSize("f"), 5u);
  EXPECT_TRUE(KxFileSystem::Exists(cwd.path()));
  EXPECT_TRUE(KxFileSystem::IsDir(cwd.path()));
  EXPECT_FALSE(KxFileSystem::Exists("missing"));
  EXPECT_FALSE(KxFileSystem::IsDir("missing"));
  EXPECT_THROW(KxFileSystem::GetFileSize("missing"), KxFileException);
  struct stat64 st {};
  KxFileSystem::Stat("f", st);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THROW(KxFileSystem::Stat("missing", st), KxFileException);
}

TEST(KxFileSystem, GetCanonicalPath) {
  kxtest::TempCwd cwd;
  // The temporary directory's own path may run through a link, so the expected results are built
  // on its resolved form.
  std::string root = KxFileSystem::GetCanonicalPath(cwd.path());
  ASSERT_FALSE(root.empty());
  KxFileSystem::Mkdir("sub", KxFileSystem::DIR_PERM);
  kxtest::WriteFile("f", "x");
  ASSERT_EQ(::symlink("f", "link"), 0);
  EXPECT_EQ(KxFileSystem::GetCanonicalPath("./sub/../f"), root + "/f");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath("link"), root + "/f");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath("missing"), "");
  // realpath looks up each component in turn, so the missing one fails although ".." would cancel
  // it.
  EXPECT_EQ(KxFileSystem::GetCanonicalPath("missing/../f"), "");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(""), "");
}

TEST(KxFileSystem, MoveReplacesTheTargetAtomically) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("new", "fresh");
  kxtest::WriteFile("target", "stale");
  // A reader that opened the old target keeps seeing it whole: the name is
  // switched, the old file is never truncated or rewritten.
  int fd = ::open("target", O_RDONLY);
  ASSERT_GE(fd, 0);
  KxFileSystem::Move("new", "target");
  EXPECT_EQ(Slurp("target"), "fresh");
  EXPECT_FALSE(KxFileSystem::Exists("new"));
  char b[8] = {};
  // The old file has 5 bytes and the buffer 8 zeroed ones, so the read stops at 5 and a zero still
  // ends the string compared next.
  EXPECT_EQ(::read(fd, b, sizeof b), 5);
  EXPECT_EQ(std::string(b), "stale");
  ::close(fd);

  // Failures throw and leave the target alone.
  EXPECT_THROW(KxFileSystem::Move("missing", "target"), KxFileException);
  EXPECT_EQ(Slurp("target"), "fresh");
  // The parent directory is missing, so rename fails with something other than EXDEV and no copy
  // is tried.
  EXPECT_THROW(KxFileSystem::Move("target", "nodir/x"), KxFileException);
  EXPECT_TRUE(KxFileSystem::Exists("target"));
}

TEST(KxFileSystem, MoveAcrossFileSystemsCopiesThenRenames) {
  kxtest::TempCwd cwd;
  struct stat here, shm;
  // The copying branch is reached only when rename fails between two file systems, so the test
  // needs /dev/shm to be on another device than the working directory.
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  KxPath from("/dev/shm/kxmoveXXXXXX");
  // Reserves a unique name, since /dev/shm is shared with other processes; the content is written
  // into it afterwards.
  KxFileSystem::CreateTempFile(from);
  kxtest::WriteFile(from.GetPath(), "across");
  kxtest::WriteFile("target", "old");
  KxFileSystem::Move(from, "target");
  EXPECT_EQ(Slurp("target"), "across");
  EXPECT_FALSE(KxFileSystem::Exists(from));
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(".", names);
  EXPECT_EQ(names.size(), 1u);  // no temporary file left beside the target
}

TEST(KxFileSystem, CopyFileReplacesTheDestinationWholeOrNotAtAll) {
  kxtest::TempCwd cwd;
  // Larger than the 65536-byte copy buffer: three full blocks make 196608 bytes and a last one
  // carries 3392. The destination starts out longer, so a leftover tail would show.
  kxtest::WriteFile("source", std::string(200000, 'n'));
  ASSERT_EQ(::chmod("source", 0640), 0);
  kxtest::WriteFile("dest", std::string(300000, 'o'));
  int fd = ::open("dest", O_RDONLY);
  ASSERT_GE(fd, 0);
  KxFileSystem::CopyFile("source", "dest");
  EXPECT_EQ(Slurp("dest"), std::string(200000, 'n'));
  EXPECT_EQ(Slurp("source"), std::string(200000, 'n'));
  struct stat st;
  ASSERT_EQ(::stat("dest", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The old file was replaced, not rewritten in place.
  char b[4] = {};
  EXPECT_EQ(::read(fd, b, 3), 3);
  EXPECT_EQ(std::string(b), "ooo");
  ::close(fd);

  // A copy that fails, before or after its temporary file exists, leaves the
  // destination as it was and nothing beside it.
  KxFileSystem::Mkdir("adir", KxFileSystem::DIR_PERM);
  // "missing" already fails at open. "adir" can be opened for reading, but its first read fails,
  // by which time the temporary file exists and has to be removed.
  for (const char* bad : {"missing", "adir"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(KxFileSystem::CopyFile(bad, "dest"), KxFileException);
    EXPECT_EQ(Slurp("dest"), std::string(200000, 'n'));
  }
  EXPECT_THROW(KxFileSystem::CopyFile("source", "nodir/dest"), KxFileException);
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(".", names);
  EXPECT_EQ(names.size(), 3u);  // source, dest, adir
}

TEST(KxFileSystem, CreateTempFileMakesDistinctNewFiles) {
  kxtest::TempCwd cwd;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    KxPath p("dbtmptXXXXXX");
    KxFileSystem::CreateTempFile(p);
    // Only the six X may change, so the length and the prefix stay the same.
    EXPECT_EQ(p.GetPath().size(), std::string("dbtmptXXXXXX").size());
    EXPECT_EQ(p.GetPath().rfind("dbtmpt", 0), 0u);
    EXPECT_NE(p.GetPath(), "dbtmptXXXXXX");
    EXPECT_TRUE(KxFileSystem::Exists(p));
    EXPECT_EQ(KxFileSystem::GetFileSize(p), 0u);
    names.insert(p.GetPath());
  }
  // The set drops duplicates, so a size of 3 means three different names.
  EXPECT_EQ(names.size(), 3u);

  // mkostemp refuses a name that does not end in six X.
  KxPath noTemplate("plain");
  EXPECT_THROW(KxFileSystem::CreateTempFile(noTemplate), KxFileException);
  KxPath noDir("nodir/tXXXXXX");
  EXPECT_THROW(KxFileSystem::CreateTempFile(noDir), KxFileException);
}

TEST(KxFileSystem, RemoveIfExists) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("f", "x");
  KxFileSystem::RemoveIfExists("f");
  EXPECT_FALSE(KxFileSystem::Exists("f"));
  EXPECT_NO_THROW(KxFileSystem::RemoveIfExists("f"));
  // unlink refuses a directory with an error other than ENOENT, so this is reported instead of
  // being taken for a missing file.
  KxFileSystem::Mkdir("d", KxFileSystem::DIR_PERM);
  EXPECT_THROW(KxFileSystem::RemoveIfExists("d"), KxFileException);
}

TEST(KxFileSystem, GetFilesInDirectoryGivesBareNames) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("a", "");
  kxtest::WriteFile("dbtmp1", "");
  KxFileSystem::Mkdir("sub", KxFileSystem::DIR_PERM);
  // The entry put in beforehand shows that the list is replaced and not appended to.
  std::vector<KxPath> names = {KxPath("stale")};
  KxFileSystem::GetFilesInDirectory(cwd.path(), names);
  std::vector<std::string> got;
  for (const KxPath& p : names) got.push_back(p.GetPath());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "dbtmp1", "sub"}));
  EXPECT_THROW(KxFileSystem::GetFilesInDirectory("missing", names), KxFileException);
}

TEST(KxFileSystem, Mkdir) {
  kxtest::TempCwd cwd;
  KxFileSystem::Mkdir("d", 0700);
  struct stat st;
  ASSERT_EQ(::stat("d", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0700 has no group or other bits, so the usual umasks leave it whole.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(KxFileSystem::Mkdir("d", 0700));  // already there
  kxtest::WriteFile("f", "");
  // Here mkdir reports EEXIST as well, but the path is not a directory, so the call must throw.
  EXPECT_THROW(KxFileSystem::Mkdir("f", 0700), KxFileException);
  EXPECT_THROW(KxFileSystem::Mkdir("no/parent", 0700), KxFileException);
}

}  // namespace

TEST(KxFileSystemAtomicWrite, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("target", "old contents");
  // The length is passed because the data holds a zero byte: 3 + 1 + 4 = 8. Built from the bare
  // literal, the view would stop after "new".
  KxFileSystem::WriteFileAtomically(KxPath("target"), std::string_view("new\0data", 8), 0640);
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(KxPath("."), names);
  // One entry means that only the target is there and the temporary name is gone.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(KxFileSystem::GetFileSize(KxPath("target")), 8u);
  struct stat st;
  ASSERT_EQ(::stat("target", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THROW(KxFileSystem::WriteFileAtomically(KxPath("missing-dir/target"), "x", 0644), KxFileException);
  // The system's reason travels as its number too, for callers that tell a
  // full disk from others.
  try {
    KxFileSystem::WriteFileAtomically(KxPath("missing-dir/target"), "x", 0644);
  } catch (const KxFileException& e) {
    // The temporary file is created beside the target, so a missing directory already fails there,
    // with ENOENT.
    EXPECT_EQ(e.Error(), ENOENT);
  }
}
