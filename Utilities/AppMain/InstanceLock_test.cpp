#include "InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BasicException.h"
#include "DidFileExist.h"
#include "FileDescriptor.h"
#include "LockHolder.h"
#include "TempCwd.h"

namespace {

using kstr::PolicyBroker::Service::InstanceLock;
using kxappmain_test::LockHolder;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Another process holding the instance lock of `name` in `directory`.
std::function<std::shared_ptr<void>()> Instance(const std::string& directory, const std::string& name) {
  return [directory, name] { return std::make_shared<InstanceLock>(directory, name); };
}

// The refusal's text; "" when the lock was taken.
std::string Refusal(const std::string& directory, const std::string& name) {
  try {
    InstanceLock lock(directory, name);
    return std::string();
  } catch (const kstr::SysException& e) {
    EXPECT_EQ(e.GetError(), EAGAIN) << e.what();
    return e.what();
  }
}

// Whatever became of the running instance's lock file, a second instance
// in its directory is refused, naming the first, and writes nothing.
TEST(InstanceLockTest, AHolderIsFoundWhateverBecameOfItsLockFile) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.lock";
  struct {
    const char* what;
    void (*change)(const std::string& path);
  } cases[] = {
      {"left as it is", [](const std::string&) {}},
      {"deleted", [](const std::string& p) { std::remove(p.c_str()); }},
      {"replaced by a file nobody holds",
       [](const std::string& p) {
         std::remove(p.c_str());
         kxtest::WriteFile(p, "stale");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockHolder holder(Instance(dir.path(), "x.lock"));
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(std::to_string(holder.Pid()), ReadAll(path));
    c.change(path);
    const bool existed = kstr::DidFileExist(path);
    const std::string content = ReadAll(path);
    const std::string refusal = Refusal(dir.path(), "x.lock");
    EXPECT_NE(refusal.find("another instance (pid " + std::to_string(holder.Pid()) + ") holds " + path),
              std::string::npos)
        << refusal;
    EXPECT_EQ(kstr::DidFileExist(path), existed);
    EXPECT_EQ(ReadAll(path), content);
    holder.Release();
    std::remove(path.c_str());
  }
  // The holder gone, the next takes it.
  EXPECT_EQ(Refusal(dir.path(), "x.lock"), "");
}

// The lock is per directory and name; a holder killed leaves none (its
// stale file is taken over); one that holds only the lock file, as an
// instance without the directory lock does, still keeps a second out; two
// objects of one process exclude each other.
TEST(InstanceLockTest, OnlyTheSameNameInTheSameDirectoryIsRefused) {
  kxtest::TempCwd dir;
  const std::string other = dir.path() + "/other";
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
  {
    LockHolder holder(Instance(dir.path(), "x.lock"));
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Refusal(dir.path(), "y.lock"), "");
    EXPECT_EQ(Refusal(other, "x.lock"), "");
    holder.Kill();
    EXPECT_TRUE(kstr::DidFileExist(dir.path() + "/x.lock"));
    EXPECT_EQ(Refusal(dir.path(), "x.lock"), "");
  }
  {
    LockHolder fileOnly(dir.path() + "/x.lock");
    ASSERT_TRUE(fileOnly.Held());
    EXPECT_NE(Refusal(dir.path(), "x.lock").find("another instance (pid " + std::to_string(fileOnly.Pid()) + ")"),
              std::string::npos);
  }
  InstanceLock first(dir.path(), "x.lock");
  EXPECT_NE(Refusal(dir.path(), "x.lock").find("another instance (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos);
}

// The refusal's text as a forked process meets it, within `seconds`
// ("still waiting" when it does not answer by then: it is killed).
std::string RefusalWithin(const std::string& directory, const std::string& name, int seconds) {
  int answer[2];
  if (::pipe(answer) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const std::string text = Refusal(directory, name);
    (void)!::write(answer[1], text.data(), text.size());
    _exit(0);
  }
  ::close(answer[1]);
  std::string text;
  bool ended = false;
  pollfd in = {answer[0], POLLIN, 0};
  while (!ended && ::poll(&in, 1, seconds * 1000) == 1) {
    char buffer[512];
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    ended = n <= 0;
  }
  ::close(answer[0]);
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return ended ? text : "still waiting";
}

// Anyone who can read a directory can flock it: a start there never waits
// for such a lock without a bound, and its refusal names the directory.
TEST(InstanceLockTest, AStrangersFlockOnTheDirectoryIsARefusalNamingItNotAWait) {
  kxtest::TempCwd dir;
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation);
    LockHolder stranger([&]() -> std::shared_ptr<void> {
      auto fd = std::make_shared<kstr::FileDescriptor>(dir.path(), O_RDONLY | O_DIRECTORY);
      return ::flock(fd->Get(), operation) == 0 ? fd : nullptr;
    });
    ASSERT_TRUE(stranger.Held());
    const std::string refusal = RefusalWithin(dir.path(), "x.lock", 20);
    EXPECT_NE(refusal.find(dir.path() + " cannot be locked: another process holds a lock (flock) on it"),
              std::string::npos)
        << refusal;
    EXPECT_FALSE(kstr::DidFileExist(dir.path() + "/x.lock"));
  }
  EXPECT_EQ(Refusal(dir.path(), "x.lock"), "");
}

// Where the directory lock of `name` begins (InstanceLock.cpp's FNV-1a).
off_t RangeOf(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<off_t>(hash >> 2);
}

// Anyone who can read a directory can also take a record lock on it: one of
// another kind than the instances' over their range (a POSIX read lock, an
// open-file-description lock of another range) is waited for as an flock
// is, then refused naming the directory and the holder's pid where the
// kernel reports one, never the lock file, which nobody holds. An instance
// running beside such a lock is still named.
TEST(InstanceLockTest, AStrangersRecordLockIsWaitedForThenNamedNotTakenForAnInstance) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.lock";
  // A read lock by `command` (F_SETLK or F_OFD_SETLK) from `start`, `length` bytes long.
  const auto stranger = [&](int command, off_t start, off_t length) {
    return [&dir, command, start, length]() -> std::shared_ptr<void> {
      auto fd = std::make_shared<kstr::FileDescriptor>(dir.path(), O_RDONLY | O_DIRECTORY);
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      return ::fcntl(fd->Get(), command, &lock) == 0 ? fd : nullptr;
    };
  };
  const off_t range = RangeOf("x.lock");
  const struct {
    const char* what;
    int command;
    off_t start, length;
    bool pidKnown;
  } cases[] = {
      {"a POSIX read lock on the whole directory", F_SETLK, 0, 0, true},
      {"a POSIX read lock on the range alone", F_SETLK, range, 1, true},
      {"an open-file-description lock on the whole directory", F_OFD_SETLK, 0, 0, false},
      {"an open-file-description lock beginning before the range", F_OFD_SETLK, range - 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockHolder holder(stranger(c.command, c.start, c.length));
    ASSERT_TRUE(holder.Held());
    const auto began = std::chrono::steady_clock::now();
    const std::string refusal = RefusalWithin(dir.path(), "x.lock", 20);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000)) << refusal;
    const std::string who =
        c.pidKnown ? "another process (pid " + std::to_string(holder.Pid()) + ")" : std::string("another process");
    EXPECT_NE(refusal.find(dir.path() + " cannot be locked: " + who + " holds a lock (fcntl) on it"), std::string::npos)
        << refusal;
    EXPECT_EQ(refusal.find(path), std::string::npos) << refusal;
    EXPECT_FALSE(kstr::DidFileExist(path));
  }
  {
    LockHolder instance(Instance(dir.path(), "x.lock"));
    ASSERT_TRUE(instance.Held());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("beside an instance: ") + c.what);
      LockHolder holder(stranger(c.command, c.start, c.length));
      ASSERT_TRUE(holder.Held());
      const std::string refusal = Refusal(dir.path(), "x.lock");
      EXPECT_NE(refusal.find("another instance (pid " + std::to_string(instance.Pid()) + ") holds " + path),
                std::string::npos)
          << refusal;
    }
  }
  EXPECT_EQ(Refusal(dir.path(), "x.lock"), "");
}

// A read lock anyone who can read the directory or the lock file may take,
// of a length of their choosing: the refusal names no pid but the holder's.
TEST(InstanceLockTest, AReadersLockNamesNoPidOfItsChoosing) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/x.lock";
  // On the directory lock's range, "pid 1" by its length (an OFD lock:
  // it conflicts with this process's own instance locks too).
  kstr::FileDescriptor directory(dir.path(), O_RDONLY | O_DIRECTORY);
  struct flock lie = {};
  lie.l_type = F_RDLCK;
  lie.l_whence = SEEK_SET;
  lie.l_start = RangeOf("x.lock");
  lie.l_len = 1;
  ASSERT_EQ(0, ::fcntl(directory.Get(), F_OFD_SETLK, &lie)) << std::strerror(errno);
  std::string refusal = Refusal(dir.path(), "x.lock");
  EXPECT_NE(refusal.find("another process holds " + path), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("(pid"), std::string::npos) << refusal;
  // An instance running beside it is named by its own lock file.
  lie.l_type = F_UNLCK;
  ASSERT_EQ(0, ::fcntl(directory.Get(), F_OFD_SETLK, &lie));
  {
    LockHolder instance(Instance(dir.path(), "x.lock"));
    ASSERT_TRUE(instance.Held());
    lie.l_type = F_RDLCK;
    ASSERT_EQ(0, ::fcntl(directory.Get(), F_OFD_SETLK, &lie)) << std::strerror(errno);
    refusal = Refusal(dir.path(), "x.lock");
    EXPECT_NE(refusal.find("another instance (pid " + std::to_string(instance.Pid()) + ") holds " + path),
              std::string::npos)
        << refusal;
    lie.l_type = F_UNLCK;
    ASSERT_EQ(0, ::fcntl(directory.Get(), F_OFD_SETLK, &lie));
  }
  // A reader's read lock on the lock file itself, by another process.
  kxtest::WriteFile(path, "1");
  LockHolder reader([&]() -> std::shared_ptr<void> {
    auto fd = std::make_shared<kstr::FileDescriptor>(path, O_RDONLY);
    return fd->Lock(kstr::FileDescriptor::ReadLock, 0, 0, false) ? fd : nullptr;
  });
  ASSERT_TRUE(reader.Held());
  refusal = Refusal(dir.path(), "x.lock");
  EXPECT_NE(refusal.find("another process holds " + path), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("(pid"), std::string::npos) << refusal;
}

}  // namespace
