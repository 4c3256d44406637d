/*
 * Exercises the queue, thread, library, path, text and time helpers together. The queue tests
 * cover order, timeouts, waking across threads and the release of leftover items; the others
 * compare results with fixed values or expect SysException for failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "BasicException.h"
#include "DynamicLibrary.h"
#include "MessageQueue.h"
#include "SysFunctions.h"
#include "SysTimeInterval.h"
#include "Thread.h"

namespace kstr {
namespace {

TEST(MessageQueueTest, KeepsOrderAndTimesOutEmpty) {
  MessageQueue<int> q;
  q.Put(1);
  q.Put(2);
  int v = 0;
  EXPECT_TRUE(q.GetWithTimeout(0, v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(2, q.Get());
  // The queue is empty by now, so the wait must run out and report false instead of blocking.
  EXPECT_FALSE(q.GetWithTimeout(5, v));
}

TEST(MessageQueueTest, BlockingGetWakesOnPutFromAnotherThread) {
  MessageQueue<int> q;
  owning_ptr<Thread> t = Thread::Start([&q]() -> std::uintptr_t {
    q.Put(7);
    return 42;
  });
  // Whether the Put comes before or after this Get starts waiting, the result must be 7.
  EXPECT_EQ(7, q.Get());
  EXPECT_EQ(42u, t->DoJoin());
  // The first join used up the thread, so a second one must throw.
  EXPECT_THROW(t->DoJoin(), SysException);
}

TEST(MessageQueueTest, DestructionReleasesWhatIsLeft) {
  auto item = std::make_shared<int>(1);
  {
    MessageQueue<std::shared_ptr<int>> q;
    q.Put(item);
    // One reference is held here and one by the queued copy; destroying the queue must drop the
    // second.
    EXPECT_EQ(2, item.use_count());
  }
  EXPECT_EQ(1, item.use_count());
}

TEST(DynamicLibraryTest, ProgramAndMissingSymbol) {
  DynamicLibrary self("");
  // Both sides are canonicalized because /proc/self/exe is a symbolic link.
  EXPECT_EQ(CanonicalizePath("/proc/self/exe"), CanonicalizePath(self.GetFileName()));
  try {
    self.GetSymbol("NoSuchSymbolAnywhere");
    FAIL();
  } catch (const SysException& e) {
    EXPECT_EQ("dlsym(NoSuchSymbolAnywhere)", e.GetCall());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("NoSuchSymbolAnywhere")) << e.what();
  }
  EXPECT_THROW(DynamicLibrary("libNoSuchLibrary.so"), SysException);
  // An optional entry point that is missing is no error.
  EXPECT_EQ(nullptr, self.FindSymbol("NoSuchOptionalSymbol"));
}

TEST(SysFunctionsTest, SplitAndJoinPaths) {
  struct Case {
    const char* path;
    const char* dir;
    // The edge cases: no slash gives an empty directory, a file in the root keeps "/" as its
    // directory, and a trailing slash gives an empty name.
    const char* name;
  } cases[] = {{"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"/c", "/", "c"}, {"/a/", "/a", ""}};
  for (const Case& c : cases) {
    auto [dir, name] = SplitPath(c.path);
    EXPECT_EQ(c.dir, dir) << c.path;
    EXPECT_EQ(c.name, name) << c.path;
  }
  EXPECT_EQ("a/b", JoinPath("a", "b"));
  EXPECT_EQ("a/b", JoinPath("a/", "b"));
  // An absolute second part replaces the first.
  EXPECT_EQ("/x", JoinPath("a", "/x"));
  EXPECT_EQ("b", JoinPath("", "b"));
  EXPECT_THROW(CanonicalizePath("/no/such/dir/here"), SysException);
  EXPECT_FALSE(sys_gethostname().empty());
}

TEST(SysFunctionsTest, SystemTextToUtf8) {
  EXPECT_EQ("plain", SystemToUTF8("plain"));
  EXPECT_EQ("\xC3\xA9", SystemToUTF8("\xC3\xA9"));
  // 0xE9 would open a three-byte UTF-8 sequence, but x cannot continue it, so the byte is taken as
  // Latin-1 U+00E9, which is C3 A9 in UTF-8.
  EXPECT_EQ("\xC3\xA9x", SystemToUTF8("\xE9x"));  // Latin-1 byte
}

TEST(SysTimeIntervalTest, SecondsAndPrinting) {
  SysTimeInterval five = SysTimeInterval::FromSeconds(300);
  EXPECT_EQ(300000000000, five.Nanoseconds());
  // -1.5 s is cut towards zero, giving -1 and not -2.
  EXPECT_EQ(-1, SysTimeInterval(-1500000000).Seconds());
  std::ostringstream os;
  // INT64_MIN has no positive counterpart in 64 bits, so this catches printing that simply negates
  // the value.
  os << SysTimeInterval(-1500000000) << ' ' << SysTimeInterval(INT64_MIN);
  EXPECT_EQ("-1.500000000s -9223372036.854775808s", os.str());
}

}  // namespace
}  // namespace kstr
