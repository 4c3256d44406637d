/*
 * Checks the pid file from both sides of the lock: who is refused, what Query answers and when the
 * file goes. A holder or asker that must meet a conflict runs in a forked child, driven through
 * LockHolder or QueryFromChild. Each test works in a TempCwd directory of its own.
 */
#include "LockFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "BasicException.h"
#include "DidFileExist.h"
#include "LockHolder.h"
#include "TempCwd.h"

namespace {

using kstr::PolicyBroker::Service::LockFile;
using kxappmain_test::LockHolder;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LockFileTest, HolderIsQueriedAndExcludesASecondHolder) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.pid";
  // Under umask 077 the open alone would create the file as 0600, so the 0644 checked below comes
  // from fchmod. The mask is set before the holder is built because the child inherits it at the
  // fork.
  const mode_t old = ::umask(077);
  LockHolder holder(path);
  ::umask(old);
  ASSERT_TRUE(holder.Held());
  EXPECT_EQ(std::to_string(holder.Pid()), ReadAll(path));  // no line end
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(holder.Pid(), LockFile::Query(path));
  try {
    LockFile second(path);
    FAIL() << "a second holder took the lock";
  } catch (const kstr::SysException& e) {
    EXPECT_EQ("fcntl(F_WRLCK)", e.GetCall());
    // The holder and the file are named, not just the error number.
    EXPECT_EQ("fcntl(F_WRLCK) failed: another instance (pid " + std::to_string(holder.Pid()) + ") holds " + path,
              e.GetMessage());
  }
  // The refused holder neither deleted nor changed the file.
  EXPECT_EQ(std::to_string(holder.Pid()), ReadAll(path));
  // Closing the pipe ends the child's read, its LockFile is destroyed, and waitpid returns only
  // after that, so the file can be checked at once.
  holder.Release();
  EXPECT_FALSE(kstr::DidFileExist(path));
  EXPECT_EQ(0, LockFile::Query(path));
}

TEST(LockFileTest, StaleEmptyAndMissingFilesReadAsNobody) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.pid";
  {
    LockHolder crashed(path);
    ASSERT_TRUE(crashed.Held());
    // SIGKILL skips the destructor: the kernel drops the lock but the file stays.
    crashed.Kill();
  }
  ASSERT_TRUE(kstr::DidFileExist(path));  // left behind, unlocked
  EXPECT_EQ(0, LockFile::Query(path));
  EXPECT_FALSE(kstr::DidFileExist(path));  // the query deleted it
  // This holder writes no pid, so Query is refused the lock and then reads an empty file.
  LockHolder between(path, true);
  ASSERT_TRUE(between.Held());
  EXPECT_EQ(0, LockFile::Query(path));
  EXPECT_TRUE(kstr::DidFileExist(path));  // held, so kept
  between.Release();
  EXPECT_EQ(0, LockFile::Query(dir.path() + "/missing.pid"));
}

TEST(LockFileTest, OwnLockFileIsReleasedAndDeletedByItsDestructor) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.pid";
  {
    LockFile lock(path);
    EXPECT_EQ(::getpid(), kxappmain_test::QueryFromChild(path));
  }
  EXPECT_FALSE(kstr::DidFileExist(path));
  LockHolder next(path);
  EXPECT_TRUE(next.Held());
}

}  // namespace
