#include "KxFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FoundationTestDir.h"
#include "KxException.h"

namespace {

TEST(KxFileSystem, QueriesOnFilesDirsAndMissingPaths) {
  FoundationTestDir dir;
  dir.Write("f", "12345");
  EXPECT_TRUE(KxFileSystem::Exists(dir("f")));
  EXPECT_FALSE(KxFileSystem::IsDir(dir("f")));
  EXPECT_EQ(KxFileSystem::GetFileSize(dir("f")), 5u);
  EXPECT_TRUE(KxFileSystem::Exists(dir.Path()));
  EXPECT_TRUE(KxFileSystem::IsDir(dir.Path()));
  EXPECT_FALSE(KxFileSystem::Exists(dir("missing")));
  EXPECT_FALSE(KxFileSystem::IsDir(dir("missing")));
  EXPECT_THROW(KxFileSystem::GetFileSize(dir("missing")), KxFileException);
}

TEST(KxFileSystem, GetCanonicalPath) {
  FoundationTestDir dir;
  std::string root = KxFileSystem::GetCanonicalPath(dir.Path());
  ASSERT_FALSE(root.empty());
  KxFileSystem::Mkdir(dir("sub"), KxFileSystem::DIR_PERM);
  dir.Write("f", "x");
  ASSERT_EQ(::symlink(dir("f").c_str(), dir("link").c_str()), 0);
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(dir("./sub/../f")), root + "/f");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(dir("link")), root + "/f");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(dir("missing")), "");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(dir("missing/../f")), "");
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(""), "");
}

TEST(KxFileSystem, MoveReplacesTheTargetAtomically) {
  FoundationTestDir dir;
  dir.Write("new", "fresh");
  dir.Write("target", "stale");
  // A reader that opened the old target keeps seeing it whole: the name is
  // switched, the old file is never truncated or rewritten.
  int fd = ::open(dir("target").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  KxFileSystem::Move(dir("new"), dir("target"));
  EXPECT_EQ(dir.Read("target"), "fresh");
  EXPECT_FALSE(KxFileSystem::Exists(dir("new")));
  char b[8] = {};
  EXPECT_EQ(::read(fd, b, sizeof b), 5);
  EXPECT_EQ(std::string(b), "stale");
  ::close(fd);

  // Failures throw and leave the target alone.
  EXPECT_THROW(KxFileSystem::Move(dir("missing"), dir("target")), KxFileException);
  EXPECT_EQ(dir.Read("target"), "fresh");
  EXPECT_THROW(KxFileSystem::Move(dir("target"), dir("nodir/x")), KxFileException);
  EXPECT_TRUE(KxFileSystem::Exists(dir("target")));
}

TEST(KxFileSystem, CreateTempFileMakesDistinctNewFiles) {
  FoundationTestDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    KxPath p(dir("dbtmptXXXXXX"));
    KxFileSystem::CreateTempFile(p);
    EXPECT_EQ(p.GetPath().size(), dir("dbtmptXXXXXX").size());
    EXPECT_EQ(p.GetPath().rfind(dir("dbtmpt"), 0), 0u);
    EXPECT_NE(p.GetPath(), dir("dbtmptXXXXXX"));
    EXPECT_TRUE(KxFileSystem::Exists(p));
    EXPECT_EQ(KxFileSystem::GetFileSize(p), 0u);
    names.insert(p.GetPath());
  }
  EXPECT_EQ(names.size(), 3u);

  KxPath noTemplate(dir("plain"));
  EXPECT_THROW(KxFileSystem::CreateTempFile(noTemplate), KxFileException);
  KxPath noDir(dir("nodir/tXXXXXX"));
  EXPECT_THROW(KxFileSystem::CreateTempFile(noDir), KxFileException);
}

TEST(KxFileSystem, RemoveIfExists) {
  FoundationTestDir dir;
  dir.Write("f", "x");
  KxFileSystem::RemoveIfExists(dir("f"));
  EXPECT_FALSE(KxFileSystem::Exists(dir("f")));
  EXPECT_NO_THROW(KxFileSystem::RemoveIfExists(dir("f")));
  KxFileSystem::Mkdir(dir("d"), KxFileSystem::DIR_PERM);
  EXPECT_THROW(KxFileSystem::RemoveIfExists(dir("d")), KxFileException);
}

TEST(KxFileSystem, GetFilesInDirectoryGivesBareNames) {
  FoundationTestDir dir;
  dir.Write("a", "");
  dir.Write("dbtmp1", "");
  KxFileSystem::Mkdir(dir("sub"), KxFileSystem::DIR_PERM);
  std::vector<KxPath> names = {KxPath("stale")};
  KxFileSystem::GetFilesInDirectory(dir.Path(), names);
  std::vector<std::string> got;
  for (const KxPath& p : names) got.push_back(p.GetPath());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "dbtmp1", "sub"}));
  EXPECT_THROW(KxFileSystem::GetFilesInDirectory(dir("missing"), names), KxFileException);
}

TEST(KxFileSystem, Mkdir) {
  FoundationTestDir dir;
  KxFileSystem::Mkdir(dir("d"), 0700);
  struct stat st;
  ASSERT_EQ(::stat(dir("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(KxFileSystem::Mkdir(dir("d"), 0700));  // already there
  dir.Write("f", "");
  EXPECT_THROW(KxFileSystem::Mkdir(dir("f"), 0700), KxFileException);
  EXPECT_THROW(KxFileSystem::Mkdir(dir("no/parent"), 0700), KxFileException);
}

}  // namespace
