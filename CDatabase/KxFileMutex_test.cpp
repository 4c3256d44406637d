/*
 * Checks the lock file's content, its removal, the waiting times and the recovery after a holder
 * dies. Contention is mostly staged with two objects in one process, which works because the
 * kernel lock belongs to the open file and not to the process. Dead holders need a real process,
 * so those tests fork a child. Waiting is measured by counting calls to the sleep hook instead of
 * by the clock.
 */
#include "KxFileMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "KxTestEngine.h"

namespace {

using kxurldbtest::Be;
using kxurldbtest::EngineTest;
using kxurldbtest::Slurp;
using kxurldbtest::TraceCapture;

std::atomic<int> g_sleeps{0};
void CountSleep(uint32_t ms) {
  EXPECT_EQ(100u, ms);
  ++g_sleeps;
}

// Destroying also unlocks, so a held lock file disappears when its pointer leaves scope and the
// next case starts without one.
struct MutexDeleter {
  void operator()(KxFileMutex* m) const { KxFileMutexDestroy(m); }
};
using MutexPtr = std::unique_ptr<KxFileMutex, MutexDeleter>;
MutexPtr Make(KxFileMutexType type, const char* name = "db.lock") { return MutexPtr(KxFileMutexInit(name, type)); }

class FileMutexTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_sleeps = 0;
    KxTestSetSleepHook(&CountSleep);
  }
  // Runs `take` in a child that then exits without unlocking.
  static void InDeadChild(KxFileMutexType type) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KxFileMutex* m = KxFileMutexInit("db.lock", type);
      // _exit skips KxFileMutexDestroy, so the file stays behind while the kernel closes the
      // descriptor and drops its lock. The exit status tells the parent whether the lock had been
      // taken.
      _exit(m != nullptr && KxFileMutexLock(m, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
  }
};

TEST_F(FileMutexTest, InitRejectsBadArguments) {
  EXPECT_EQ(nullptr, KxFileMutexInit(nullptr, KX_FMTX_WRITE));
  EXPECT_EQ(nullptr, KxFileMutexInit("x", KX_FMTX_MAX));
  EXPECT_EQ(nullptr, KxFileMutexInitEx(nullptr, "x", KX_FMTX_READ));
  EXPECT_EQ(1, KxFileMutexLock(nullptr, 0));
  EXPECT_EQ(1, KxFileMutexUnlock(nullptr));
  EXPECT_TRUE(TraceCapture::Contains("KxFileMutexInit: Invalid mutex type."));
}

// The count in the file goes 1, 2, 1 as readers come and go. Locking b twice adds nothing, so a
// single release is enough for it.
TEST_F(FileMutexTest, ReadersAreCountedAndTheLastRemovesTheFile) {
  MutexPtr a = Make(KX_FMTX_READ), b = Make(KX_FMTX_READ);
  ASSERT_EQ(0, KxFileMutexLock(a.get(), 0));
  EXPECT_EQ(Be(1), Slurp("db.lock"));
  ASSERT_EQ(0, KxFileMutexLock(b.get(), 0));
  EXPECT_EQ(Be(2), Slurp("db.lock"));
  EXPECT_EQ(0, KxFileMutexLock(b.get(), 0));  // already held: no change
  EXPECT_EQ(Be(2), Slurp("db.lock"));
  ASSERT_EQ(0, KxFileMutexUnlock(a.get()));
  EXPECT_EQ(Be(1), Slurp("db.lock"));
  b.reset();  // destroying a held read lock releases it
  EXPECT_NE(0, access("db.lock", F_OK));
}

TEST_F(FileMutexTest, ReadAgainstLiveWriterFailsAtOnce) {
  MutexPtr w = Make(KX_FMTX_WRITE), r = Make(KX_FMTX_READ);
  ASSERT_EQ(0, KxFileMutexLock(w.get(), 0));
  EXPECT_EQ(Be(0), Slurp("db.lock"));
  // Five seconds are allowed but must not be used: the stored 0 tells the reader of a writer, and
  // it gives up without sleeping.
  EXPECT_EQ(94, KxFileMutexLock(r.get(), 5));
  EXPECT_EQ(0, g_sleeps.load());
  EXPECT_TRUE(TraceCapture::Contains("Failed to lock mutex file db.lock for read. It is locked for write."));
  EXPECT_EQ(Be(0), Slurp("db.lock"));
}

// Sleeps are the wait divided by 100 ms, so 5 seconds give 50 and 1 second gives 10. A writer
// waits for a reader too, unlike a reader facing a writer.
TEST_F(FileMutexTest, ExclusiveKindsWaitOutTheirTime) {
  struct Case {
    KxFileMutexType holder, contender;
    uint32_t wait;
    int sleeps;
  } cases[] = {
      {KX_FMTX_WRITE, KX_FMTX_WRITE, 5, 50},
      {KX_FMTX_WRITE, KX_FMTX_WRITE, 0, 0},
      {KX_FMTX_READ, KX_FMTX_WRITE, 1, 10},
      {KX_FMTX_FLAG, KX_FMTX_FLAG, 5, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    g_sleeps = 0;
    MutexPtr holder = Make(c.holder), contender = Make(c.contender);
    ASSERT_EQ(0, KxFileMutexLock(holder.get(), 0));
    EXPECT_EQ(94, KxFileMutexLock(contender.get(), c.wait));
    EXPECT_EQ(c.sleeps, g_sleeps.load());
    EXPECT_FALSE(contender->m_locked);
    holder.reset();
    EXPECT_NE(0, access("db.lock", F_OK));  // the last holder removes the file
    ASSERT_EQ(0, KxFileMutexLock(contender.get(), 0));
  }
}

TEST_F(FileMutexTest, FlagFileIsEmptyAndRemovedOnUnlock) {
  MutexPtr f = Make(KX_FMTX_FLAG);
  ASSERT_EQ(0, KxFileMutexLock(f.get(), 0));
  EXPECT_EQ("", Slurp("db.lock"));
  struct stat st;
  ASSERT_EQ(0, stat("db.lock", &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, KxFileMutexUnlock(f.get()));
  EXPECT_NE(0, access("db.lock", F_OK));
  EXPECT_EQ(0, KxFileMutexUnlock(f.get()));  // not held
}

TEST_F(FileMutexTest, FilesLeftByDeadHoldersAreTakenOver) {
  for (KxFileMutexType dead : {KX_FMTX_WRITE, KX_FMTX_READ, KX_FMTX_FLAG}) {
    SCOPED_TRACE(dead);
    InDeadChild(dead);
    ASSERT_EQ(0, access("db.lock", F_OK));
    MutexPtr w = Make(KX_FMTX_WRITE);
    ASSERT_EQ(0, KxFileMutexLock(w.get(), 5));
    // No sleep is expected because a file without a live holder is taken over on the first
    // attempt, even though waiting was allowed.
    EXPECT_EQ(0, g_sleeps.load());
    EXPECT_EQ(Be(0), Slurp("db.lock"));
    // Taken over, it is live again.
    MutexPtr r = Make(KX_FMTX_READ);
    EXPECT_EQ(94, KxFileMutexLock(r.get(), 0));
  }
  // A stale reader count restarts at 1.
  InDeadChild(KX_FMTX_READ);
  MutexPtr r = Make(KX_FMTX_READ);
  ASSERT_EQ(0, KxFileMutexLock(r.get(), 0));
  EXPECT_EQ(Be(1), Slurp("db.lock"));
}

TEST_F(FileMutexTest, KilledHolderReleasesItsLock) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KxFileMutex* m = KxFileMutexInit("db.lock", KX_FMTX_READ);
    char ok = m != nullptr && KxFileMutexLock(m, 0) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  char ok = 0;
  // Blocks until the child reports its lock; without this the parent could try before the reader
  // holds anything.
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ(1, ok);
  MutexPtr w = Make(KX_FMTX_WRITE);
  EXPECT_EQ(94, KxFileMutexLock(w.get(), 0));  // live reader
  kill(pid, SIGKILL);
  // Reaping the child ensures that its descriptors are closed, and so its kernel lock gone, before
  // the next attempt.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(0, KxFileMutexLock(w.get(), 0));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
