#include "KxTcpTimeoutSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "KxNetworkException.h"
#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A listener on 127.0.0.1 and the time-out socket connected to it.
struct Connected {
  KxTcpSocket listener{KxInetAddress("127.0.0.1", 0), true};
  KxTcpSocket peer;  // the accepted end
  KxTcpTimeoutSocket socket;

  explicit Connected(const KxTimePeriod& readTimeout)
      : socket(KxTimePeriod(0, 0, 0, 1), readTimeout, KxTimePeriod(0, 0, 0, 1)) {
    listener.Bind();
    listener.Listen(5);
    socket.Connect(KxInetAddress("127.0.0.1", Port()));
    listener.Accept(peer);
  }
  ~Connected() {
    socket.Close();
    peer.Close();
    listener.Close();
  }
  uint16_t Port() const { return listener.GetLocalAddress().GetPort(); }
};

TEST(KxTcpTimeoutSocketTest, ReadWaitsUpToTheReadTimeout) {
  Connected c(KxTimePeriod::FromMilliseconds(50));
  char buf[8];
  EXPECT_EQ(c.socket.Read(buf, sizeof buf), 0);
  EXPECT_TRUE(c.socket.ReadTimedOut());
  ASSERT_EQ(c.peer.Write("abc", 3), 3);
  EXPECT_EQ(c.socket.Read(buf, sizeof buf), 3);
  EXPECT_FALSE(c.socket.ReadTimedOut());
  EXPECT_EQ(c.socket.Write("xy", 2), 2);
  EXPECT_EQ(c.peer.Read(buf, sizeof buf, KxTimePeriod(0, 0, 0, 1)), 2);
  // An orderly close also reads 0, but is not a time-out.
  c.peer.Close();
  EXPECT_EQ(c.socket.Read(buf, sizeof buf), 0);
  EXPECT_FALSE(c.socket.ReadTimedOut());
}

// The pipe wakes a reader that waits without limit; Close returns only once
// the reader is out, so the descriptor number cannot be reused under it.
TEST(KxTcpTimeoutSocketTest, CloseFromAnotherThreadEndsAWaitingRead) {
  Connected c{KxTimePeriod()};
  std::promise<ssize_t> result;
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    char buf[8];
    entered = true;
    result.set_value(c.socket.Read(buf, sizeof buf));
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(50));  // let it wait
  const auto start = steady_clock::now();
  c.socket.Close();
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(done.get(), -1);
  reader.join();
  EXPECT_FALSE(c.socket.IsOpen());
}

// Once woken for a close, Read does not receive, even with data waiting.
TEST(KxTcpTimeoutSocketTest, ReadAfterTheWakeUpDoesNotReceive) {
  Connected c(KxTimePeriod(0, 0, 0, 5));
  ASSERT_EQ(c.peer.Write("late", 4), 4);
  std::this_thread::sleep_for(milliseconds(20));
  c.socket.SignalPipe();
  char buf[8];
  EXPECT_EQ(c.socket.Read(buf, sizeof buf), -1);
  // The data is still there for whoever owns the descriptor.
  EXPECT_EQ(c.socket.KxTcpSocket::Read(buf, sizeof buf), 4);

  c.socket.Close();
  const auto start = steady_clock::now();
  EXPECT_EQ(c.socket.Read(buf, sizeof buf), -1);  // at once, not after 5 s
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

// A failed connect leaves the object usable for the next attempt.
TEST(KxTcpTimeoutSocketTest, ReadWorksAfterAFailedConnect) {
  KxTcpSocket listener(KxInetAddress("127.0.0.1", 0), true);
  listener.Bind();
  const uint16_t port = listener.GetLocalAddress().GetPort();
  KxTcpTimeoutSocket socket(KxTimePeriod(0, 0, 0, 1), KxTimePeriod(0, 0, 0, 1), KxTimePeriod(0, 0, 0, 1));
  EXPECT_THROW(socket.Connect(KxInetAddress("127.0.0.1", port)), KxNetworkException);  // not listening yet
  EXPECT_FALSE(socket.IsOpen());
  listener.Listen(5);
  socket.Connect(KxInetAddress("127.0.0.1", port));
  KxTcpSocket peer;
  listener.Accept(peer);
  ASSERT_EQ(peer.Write("ok", 2), 2);
  char buf[4];
  EXPECT_EQ(socket.Read(buf, sizeof buf), 2);
  socket.Close();
  peer.Close();
  listener.Close();
}

}  // namespace
