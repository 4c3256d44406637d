#include "InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BasicException.h"
#include "DidFileExist.h"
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

}  // namespace
