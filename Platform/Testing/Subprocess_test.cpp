#include "Subprocess.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "WaitFor.h"

namespace {

// A program started from a thread that blocks its stop signals (as one that
// waits for them with sigwait does) ends on SIGTERM all the same: the block
// is not handed on.
TEST(SubprocessTest, AProgramStartedWhileTheCallerBlocksSigtermEndsOnIt) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &stop, &previous));
  const pid_t pid = kxtest::StartProgram({"sleep", "60"});
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &previous, nullptr));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int status = 0;
  const bool ended = kxtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
