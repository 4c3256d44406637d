#include "KxTcpEventServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "LoopbackEcho.h"
#include "ResetPlatform.h"

namespace {

using kxnettest::Fd;

// Lines: each message ends in '\n' and is answered by itself upper-cased;
// "bye\n" ends the connection after its answer.
class LineConnection : public KxTcpEventConnection {
 public:
  LineConnection(std::atomic<int>& served, std::atomic<int>& timeouts, std::int64_t idleMs)
      : m_served(served), m_timeouts(timeouts), m_idleMs(idleMs) {}
  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override {
    const std::string input(data, size);
    const size_t end = input.find('\n');
    if (end == std::string::npos) return 0;
    for (size_t i = 0; i <= end; ++i) reply += static_cast<char>(std::toupper(static_cast<unsigned char>(input[i])));
    close = input.compare(0, end, "bye") == 0;
    ++m_served;
    return end + 1;
  }
  void OnTimeout() override { ++m_timeouts; }
  std::int64_t IdleTimeoutMs() const override { return m_idleMs; }

 private:
  std::atomic<int>& m_served;
  std::atomic<int>& m_timeouts;
  std::int64_t m_idleMs;
};

class LineServer : public KxTcpEventServer {
 public:
  LineServer(int loops, std::int64_t idleMs, bool batched)
      : KxTcpEventServer(static_cast<unsigned short>(0), 1000, loops), m_idleMs(idleMs) {
    SetBatchedIo(batched);
    Bind(50);
  }
  ~LineServer() override { Stop(); }
  bool ValidConnection(const KxInetAddress& peer) override { return peer.GetPort() != refusedPort.load(); }
  std::unique_ptr<KxTcpEventConnection> CreateConnection(int loop, const KxInetAddress&) override {
    if (loop >= 0 && loop < kMaxLoops) ++perLoop[loop];
    return std::make_unique<LineConnection>(served, timeouts, m_idleMs);
  }
  uint16_t Port() const { return GetLocalAddress().GetPort(); }
  uint64_t Invalid() const { return m_invalidCounter; }

  std::atomic<int> served{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> refusedPort{-1};
  static constexpr int kMaxLoops = 8;
  std::atomic<int> perLoop[kMaxLoops] = {};

 private:
  std::int64_t m_idleMs;
};

// Every case runs with reads and replies batched (where the kernel offers
// it) and with plain calls.
class TcpEventServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  bool Batched() const { return GetParam(); }
};

TEST_P(TcpEventServerTest, PipelinedMessagesAreAnsweredInOrderAndPartialOnesWait) {
  LineServer server(2, 0, Batched());
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "one\ntwo\nthr"));
  EXPECT_EQ(kxnettest::RecvExact(client.Get(), 8), "ONE\nTWO\n");
  EXPECT_FALSE(kxnettest::WaitReadable(client.Get(), 50)) << "a partial message is not served";
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "ee\nbye\nlost\n"));
  EXPECT_EQ(kxnettest::RecvExact(client.Get(), 10), "THREE\nBYE\n");
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), 0) << "closed after the answer; what followed is dropped";
  EXPECT_EQ(server.served.load(), 4);
}

TEST_P(TcpEventServerTest, IdleAndPartialPartnersTimeOutWhileABusyOneIsServed) {
  // The loop's idea of time is the platform clock, so the test moves it: how
  // fast the machine serves does not decide who counts as idle.
  kxtest::FakeClock clock(1700000000);
  LineServer server(1, 100, Batched());
  server.Start();
  Fd idle = kxnettest::TcpClient(server.Port());
  Fd partial = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(partial.Get(), "half a li"));
  Fd busy = kxnettest::TcpClient(server.Port());
  // A partner that answers within every 60 ms of the clock is not idle; the
  // other two made their last progress before the clock first moved. Sweeps
  // come at least once a simulated second.
  for (int step = 0; step < 100 && server.timeouts.load() < 2; ++step) {
    ASSERT_TRUE(kxnettest::SendAll(busy.Get(), "ping\n"));
    ASSERT_EQ(kxnettest::RecvExact(busy.Get(), 5), "PING\n");
    clock.Advance(KxTimePeriod::FromMilliseconds(60));
  }
  // Both reset (a time-out force-closes); the busy one still served.
  EXPECT_EQ(kxnettest::RecvAfterClose(idle.Get()), -1);
  EXPECT_EQ(kxnettest::RecvAfterClose(partial.Get()), -1);
  ASSERT_TRUE(kxnettest::SendAll(busy.Get(), "ping\n"));
  EXPECT_EQ(kxnettest::RecvExact(busy.Get(), 5), "PING\n");
  EXPECT_EQ(server.timeouts.load(), 2);
}

TEST_P(TcpEventServerTest, RefusedPartnerIsResetAndCounted) {
  LineServer server(1, 0, Batched());
  server.refusedPort = 0;  // set below, before the client connects
  Fd refused(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = kxnettest::Loopback(0);
  ASSERT_EQ(::bind(refused.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  server.refusedPort = kxnettest::LocalPort(refused.Get());
  server.Start();
  const sockaddr_in to = kxnettest::Loopback(server.Port());
  ASSERT_EQ(::connect(refused.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(kxnettest::RecvAfterClose(refused.Get()), -1);
  for (int i = 0; i < 300 && server.Invalid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Invalid(), 1u);
}

TEST_P(TcpEventServerTest, ManyClientsWithLongMessagesAndUnreadRepliesAreAnsweredWholeAndInOrder) {
  // Lines longer than a round's read, and more replies than a socket holds
  // before the client reads any (but fewer than the server lets pile up, so
  // the client's blocking send always ends): what does not fit a round goes
  // on with plain calls, and nothing is lost or reordered.
  LineServer server(2, 0, Batched());
  server.Start();
  constexpr int kClients = 12;
  constexpr int kLines = 40;
  std::vector<Fd> clients;
  std::vector<std::string> expected(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(kxnettest::TcpClient(server.Port()));
    std::string input;
    for (int line = 0; line < kLines; ++line) {
      const std::string text = std::string(1000 + 499 * ((i + line) % 13), static_cast<char>('a' + (i + line) % 26)) +
                               std::to_string(i) + ":" + std::to_string(line) + "\n";
      input += text;
      for (char ch : text) expected[i] += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    ASSERT_TRUE(kxnettest::SendAll(clients.back().Get(), input));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(kxnettest::RecvExact(clients[i].Get(), expected[i].size()), expected[i]) << "client " << i;
  }
  EXPECT_EQ(server.served.load(), kClients * kLines);
}

TEST_P(TcpEventServerTest, ABurstOfClientsIsSpreadOverTheLoops) {
  // Partners that connect at once (a proxy opening its pool) must not all
  // stay with the loop that happened to be woken: one loop is one CPU.
  constexpr int kLoops = 4;
  constexpr int kClients = 40;
  LineServer server(kLoops, 0, Batched());
  server.Start();
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(kxnettest::TcpClient(server.Port()));
  for (Fd& client : clients) {
    ASSERT_TRUE(kxnettest::SendAll(client.Get(), "hi\n"));
    ASSERT_EQ(kxnettest::RecvExact(client.Get(), 3), "HI\n");
  }
  for (int loop = 0; loop < kLoops; ++loop) {
    EXPECT_GE(server.perLoop[loop].load(), kClients / kLoops - 1) << "loop " << loop;
    EXPECT_LE(server.perLoop[loop].load(), kClients / kLoops + 1) << "loop " << loop;
  }
  EXPECT_EQ(server.served.load(), kClients);
}

INSTANTIATE_TEST_SUITE_P(Io, TcpEventServerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Batched" : "Plain"; });

}  // namespace
