#include "KxDALTWaitingWorkers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ResetPlatform.h"
#include "ThreadsOfThisProcess.h"
#include "WaitFor.h"

namespace {

// Jobs that wait at a gate until it opens, counting themselves.
class JobGate {
 public:
  KxDALTWaitingWorkers::Job Job() {
    return [this](KxDALTWorker&, KxDALTConnection&, KxOutsideWait::Mode) {
      std::unique_lock<std::mutex> lock(m_lock);
      ++m_inside;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_open; });
      --m_inside;
      ++m_done;
    };
  }
  bool WaitInside(int count) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_inside == count; });
  }
  void Open(bool open) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = open;
    m_changed.notify_all();
  }
  int Done() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_done;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_inside = 0;
  int m_done = 0;
  bool m_open = false;
};

// A wave of waits starts threads up to the limit; once it is over and the
// threads have been idle for the period, they end (none is left behind), and
// the next wave starts threads again.
TEST(DALTWaitingWorkersTest, IdleThreadsEndAndANewWaveStartsThemAgain) {
  kxtest::ResetPlatform();
  JobGate gate;
  std::size_t before = 0;  // the process's threads between waves
  {
    KxDALTWaitingWorkers set(nullptr, 6, std::chrono::milliseconds(20));
    for (int wave = 1; wave <= 3; ++wave) {
      gate.Open(false);
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(set.Submit(gate.Job()));
      ASSERT_TRUE(gate.WaitInside(6)) << "wave " << wave;
      EXPECT_EQ(set.Threads(), 6);
      gate.Open(true);
      EXPECT_TRUE(kxtest::WaitFor([&] { return set.Threads() == 0; })) << "wave " << wave;
      EXPECT_EQ(gate.Done(), 6 * wave);
      // The first wave may start the process's own threads (logging);
      // after it the count comes back to the same figure each time.
      if (wave == 1) {
        before = kxtest::ThreadsOfThisProcess();
      } else {
        EXPECT_TRUE(kxtest::WaitFor([&] { return kxtest::ThreadsOfThisProcess() <= before; })) << "wave " << wave;
      }
    }
    // Jobs one after another, as threads reach the end of their idle period:
    // each is taken, by an idle thread or a new one.
    gate.Open(true);
    for (int i = 1; i <= 40; ++i) {
      ASSERT_TRUE(set.Submit(gate.Job()));
      ASSERT_TRUE(kxtest::WaitFor([&] { return gate.Done() == 18 + i; })) << i;
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  // Stop has waited for the threads to finish; the system drops them just after.
  EXPECT_TRUE(kxtest::WaitFor([&] { return kxtest::ThreadsOfThisProcess() <= before; }));
}

}  // namespace
