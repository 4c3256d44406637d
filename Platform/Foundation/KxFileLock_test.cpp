#include "KxFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "KxException.h"
#include "TempCwd.h"

namespace {

// Whether a lock of another open file of `path` would be granted now.
bool LockableElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool granted = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return granted;
}

TEST(KxFileLock, HeldForTheObjectsLifeAgainstEveryOtherOpenFile) {
  kxtest::TempCwd cwd;
  const std::string path = cwd.path() + "/list.lock";
  std::optional<KxFileLock> lock(std::in_place, path);
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(LockableElsewhere(path));  // even in this process
  // Another descriptor of the file closed meanwhile leaves it held.
  ::close(::open(path.c_str(), O_RDONLY));
  EXPECT_FALSE(LockableElsewhere(path));
  lock.reset();
  EXPECT_TRUE(LockableElsewhere(path));
  EXPECT_EQ(0, ::access(path.c_str(), F_OK));  // the file stays for the next holder
}

TEST(KxFileLock, AFileThatCannotBeOpenedIsNamed) {
  kxtest::TempCwd cwd;
  try {
    KxFileLock lock(cwd.path() + "/missing/list.lock");
    FAIL();
  } catch (const KxFileException& e) {
    EXPECT_NE(std::string(e.what()).find(cwd.path() + "/missing/list.lock"), std::string::npos) << e.what();
  }
}

}  // namespace
