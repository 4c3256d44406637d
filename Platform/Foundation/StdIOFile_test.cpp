/*
 * Tests the file wrappers and existence checks against real files, and record locks against a
 * second process. The fixture makes a new directory for each test, and the tests that need a file
 * call it "data", the one name TearDown removes.
 */
#include "StdIOFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "BasicException.h"
#include "DidFileExist.h"
#include "FileDescriptor.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so the
    // string must be writable and holds the real name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxfiles.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that creates a file under another name must
    // delete it itself.
    unlink((m_dir + "/data").c_str());
    rmdir(m_dir.c_str());
  }
  std::string m_dir;
};

TEST_F(FilesTest, StdIOFileWritesAndReadsBack) {
  const std::string path = m_dir + "/data";
  EXPECT_FALSE(kstr::DidFileExist(path));
  {
    kstr::StdIOFile out(path, "wb");
    ASSERT_EQ(std::fwrite("abc", 1, 3, out.Get()), 3u);
    out.Close();
    EXPECT_EQ(out.Get(), nullptr);
    out.Close();  // second close does nothing
  }
  EXPECT_TRUE(kstr::DidFileExist(path));
  EXPECT_TRUE(kstr::DidFileExist(m_dir.c_str()));
  kstr::StdIOFile in(path, "rb");
  char buf[8] = {};
  // Asks for 8 bytes and expects 3, which shows that the file holds nothing more. The zeros left
  // in buf end the string for the next check.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, in.Get()), 3u);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(FilesTest, OpenFailuresThrowSysExceptionWithErrno) {
  const std::string missing = m_dir + "/missing";
  try {
    kstr::StdIOFile f(missing, "rb");
    FAIL() << "opened a missing file";
  } catch (const kstr::SysException& e) {
    EXPECT_EQ(e.GetCall(), "fopen");
    EXPECT_EQ(e.GetError(), ENOENT);
  }
  try {
    kstr::FileDescriptor fd(missing, O_RDONLY);
    FAIL() << "opened a missing file";
  } catch (const kstr::SysException& e) {
    EXPECT_EQ(e.GetCall(), "open");
    EXPECT_EQ(e.GetError(), ENOENT);
  }
  EXPECT_FALSE(kstr::DidFileExist(nullptr));
}

TEST_F(FilesTest, FileDescriptorCreatesAndClosesOnce) {
  const std::string path = m_dir + "/data";
  int raw = -1;
  {
    kstr::FileDescriptor fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    raw = fd.Get();
    ASSERT_GE(raw, 0);
    EXPECT_EQ(::write(raw, "xy", 2), 2);
    kstr::FileDescriptor moved(std::move(fd));
    // The moved-from object must give up the descriptor, or both destructors would close the same
    // number.
    EXPECT_EQ(fd.Get(), -1);
    EXPECT_EQ(moved.Get(), raw);
  }
  // fcntl fails on a number that is no longer open. This must come before the next open, which may
  // get the same number again.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed by the destructor
  kstr::FileDescriptor ro(path, 0);
  char buf[4] = {};
  EXPECT_EQ(::read(ro.Get(), buf, sizeof buf), 2);
}

}  // namespace

namespace {

// What a forked process gets when it asks for `type` without waiting: 1 when
// granted, 0 when refused, 2 on another failure.
int ProbeLockFromChild(const std::string& path, kstr::FileDescriptor::LockType type) {
  // The child opens the path itself, so its request stands apart from the parent's lock. It leaves
  // through _exit, which keeps it from running the rest of the test program or flushing stdio
  // buffers copied from the parent. An end without an exit code is reported as 3, distinct from
  // the child's own 0, 1 and 2.
  const pid_t child = fork();
  if (child == 0) {
    try {
      kstr::FileDescriptor fd(path, O_RDWR);
      _exit(fd.Lock(type, 0, 0, false) ? 1 : 0);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(FilesTest, RecordLocksConflictBetweenProcessesAndEndWithTheDescriptor) {
  const std::string path = m_dir + "/data";
  kstr::FileDescriptor fd(path, O_RDWR | O_CREAT, 0600);
  // Shared locks coexist; a write lock excludes both kinds.
  ASSERT_TRUE(fd.Lock(kstr::FileDescriptor::ReadLock, 0, 0, false));
  EXPECT_EQ(1, ProbeLockFromChild(path, kstr::FileDescriptor::ReadLock));
  EXPECT_EQ(0, ProbeLockFromChild(path, kstr::FileDescriptor::WriteLock));
  // The holder turns its own shared lock into an exclusive one; after that even a shared request
  // from the child is refused.
  ASSERT_TRUE(fd.Lock(kstr::FileDescriptor::WriteLock, 0, 0, true));
  EXPECT_EQ(0, ProbeLockFromChild(path, kstr::FileDescriptor::ReadLock));
  fd.Unlock(0, 0);
  EXPECT_EQ(1, ProbeLockFromChild(path, kstr::FileDescriptor::WriteLock));
  ASSERT_TRUE(fd.Lock(kstr::FileDescriptor::WriteLock, 0, 0, false));
  // No Unlock here: closing alone must free the lock for the next probe.
  fd.Close();
  EXPECT_EQ(1, ProbeLockFromChild(path, kstr::FileDescriptor::WriteLock));
}

TEST_F(FilesTest, DidPathExistNamesDirectoriesOnly) {
  EXPECT_TRUE(kstr::DidPathExist(m_dir));
  EXPECT_FALSE(kstr::DidPathExist(m_dir + "/data"));
  // The unnamed object is destroyed at the end of this statement, leaving just the regular file,
  // which must not count as a path.
  kstr::FileDescriptor(m_dir + "/data", O_RDWR | O_CREAT, 0600);
  EXPECT_FALSE(kstr::DidPathExist(m_dir + "/data"));
  EXPECT_FALSE(kstr::DidPathExist(nullptr));
}

}  // namespace
