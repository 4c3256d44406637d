#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Signal.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// Exit handlers must not run: one that did would change the status to 99.
void ExitHandlerRan() { _exit(99); }

[[noreturn]] void RaiseAfterInit(int signal) {
  // From the default action, whatever the test run inherited: under nohup
  // SIGHUP is ignored, and this child would wait for ever.
  ::signal(signal, SIG_DFL);
  std::atexit(&ExitHandlerRan);
  InitSignalHandler();
  kill(getpid(), signal);
  for (;;) pause();
}

TEST(SignalDeathTest, UnhandledStopSignalsEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaiseAfterInit(SIGINT), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(RaiseAfterInit(SIGQUIT), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(RaiseAfterInit(SIGTERM), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(RaiseAfterInit(SIGHUP), ::testing::KilledBySignal(SIGHUP), "");
}

bool StopHandler(Signal::Type type, void*) { _exit(10 + type); }

TEST(SignalDeathTest, RegisteredHandlerTakesTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSignalHandler(&StopHandler, nullptr, true);
        RaiseAfterInit(SIGTERM);
      },
      ::testing::ExitedWithCode(13), "");
}

std::string g_calls;
bool A(Signal::Type, void*) {
  g_calls += 'A';
  return true;
}
bool B(Signal::Type, void* takes) {
  g_calls += 'B';
  return takes != nullptr;
}

TEST(SignalHandlerTableTest, NewestFirstUntilOneTakesIt) {
  SignalHandlerTable table;
  int yes = 1;
  table.Add(&A, nullptr);
  table.Add(&B, nullptr);
  g_calls.clear();
  EXPECT_TRUE(table.Dispatch(Signal::Terminate));
  EXPECT_EQ("BA", g_calls);

  table.Add(&B, &yes);
  g_calls.clear();
  EXPECT_TRUE(table.Dispatch(Signal::Interrupt));
  EXPECT_EQ("B", g_calls);
}

TEST(SignalHandlerTableTest, RemoveDropsEveryEqualEntry) {
  SignalHandlerTable table;
  int param = 0;
  table.Add(&A, &param);
  table.Add(&A, &param);
  table.Add(&A, nullptr);
  table.Remove(&A, &param);
  table.Remove(&B, nullptr);  // absent: nothing changes
  g_calls.clear();
  EXPECT_TRUE(table.Dispatch(Signal::Quit));
  EXPECT_EQ("A", g_calls);
  table.Remove(&A, nullptr);
  EXPECT_FALSE(table.Dispatch(Signal::Quit));
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
