#include "KxTcpEventServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KxEventLoop.h"
#include "LogCapture.h"
#include "KxSocketBatch.h"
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

// As LineConnection, but a line "later" is answered from outside the loop:
// its ticket goes to `tickets` and the test delivers it.
class DeferringConnection : public LineConnection {
 public:
  DeferringConnection(std::atomic<int>& served, std::atomic<int>& timeouts, std::mutex& lock,
                      std::vector<Ticket>& tickets)
      : LineConnection(served, timeouts, 0), m_lock(lock), m_tickets(tickets) {}
  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override {
    if (size < 6 || std::string(data, 6) != "later\n") return LineConnection::Serve(data, size, reply, close);
    std::lock_guard<std::mutex> guard(m_lock);
    m_tickets.push_back(ReplyTicket());
    AwaitReply();
    return 6;
  }

 private:
  std::mutex& m_lock;
  std::vector<Ticket>& m_tickets;
};

class DeferringServer : public LineServer {
 public:
  explicit DeferringServer(bool batched) : LineServer(1, 0, batched) {}
  ~DeferringServer() override { Stop(); }
  std::unique_ptr<KxTcpEventConnection> CreateConnection(int, const KxInetAddress&) override {
    return std::make_unique<DeferringConnection>(served, timeouts, lock, tickets);
  }
  // Waits for the `n`th ticket and returns it.
  KxTcpEventConnection::Ticket TicketAt(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (tickets.size() > n) return tickets[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  std::mutex lock;
  std::vector<KxTcpEventConnection::Ticket> tickets;
};

// As LineConnection, but a line "watch" is answered on the loop once a pipe
// the loop watches for it has bytes: its write end goes to `writeEnd`, and
// what is written there, upper-cased, is the answer.
class WatchingConnection : public LineConnection, private KxEventLoop::Watcher {
 public:
  WatchingConnection(std::atomic<int>& served, std::atomic<int>& timeouts, std::atomic<int>& writeEnd)
      : LineConnection(served, timeouts, 50), m_writeEnd(writeEnd) {}
  ~WatchingConnection() override {
    if (m_read >= 0) ::close(m_read);
  }
  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override {
    if (size < 6 || std::string(data, 6) != "watch\n") return LineConnection::Serve(data, size, reply, close);
    int ends[2];
    KxEventLoop* loop = KxEventLoop::Current();
    if (!loop || ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    m_read = ends[0];
    if (!loop->Watch(m_read, EPOLLIN, this)) return 0;
    m_writeEnd = ends[1];
    AwaitReply();
    return 6;
  }
  void OnEvents(std::uint32_t) override {
    char text[64];
    const ssize_t n = ::read(m_read, text, sizeof text);
    KxEventLoop::Current()->Unwatch(m_read);
    ::close(m_read);
    m_read = -1;
    std::string answer(text, n > 0 ? static_cast<size_t>(n) : 0);
    for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    KxTcpEventServer::DeliverOnLoop(ReplyTicket(), answer, false);
  }

 private:
  std::atomic<int>& m_writeEnd;
  int m_read = -1;
};

class WatchingServer : public LineServer {
 public:
  explicit WatchingServer(bool batched) : LineServer(1, 50, batched) {}
  ~WatchingServer() override { Stop(); }
  std::unique_ptr<KxTcpEventConnection> CreateConnection(int, const KxInetAddress&) override {
    return std::make_unique<WatchingConnection>(served, timeouts, writeEnd);
  }
  std::atomic<int> writeEnd{-1};
};

// As LineConnection, but a line "relay" sends "ping\n" on a socket the
// loop watches for it (its other end goes to `peerEnd`) and is answered with
// what comes back, upper-cased ("?" added when the ping did not go whole).
// The send and the read are left to the loop's round where it makes rounds
// (counted in `inRound`).
class RelayConnection : public LineConnection, private KxEventLoop::Watcher {
 public:
  RelayConnection(std::atomic<int>& served, std::atomic<int>& timeouts, std::atomic<int>& peerEnd,
                  std::atomic<int>& inRound)
      : LineConnection(served, timeouts, 0), m_peerEnd(peerEnd), m_inRound(inRound) {}
  ~RelayConnection() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override {
    if (size < 6 || std::string(data, 6) != "relay\n") return LineConnection::Serve(data, size, reply, close);
    int ends[2];
    KxEventLoop* loop = KxEventLoop::Current();
    if (!loop || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    m_fd = ends[0];
    if (loop->SendInRound(m_fd, "ping\n", 5, this)) {
      ++m_inRound;
    } else {
      OnSent(static_cast<int>(::send(m_fd, "ping\n", 5, MSG_NOSIGNAL)));
    }
    if (!loop->Watch(m_fd, EPOLLIN, this)) return 0;
    m_peerEnd = ends[1];
    AwaitReply();
    return 6;
  }
  void OnEvents(std::uint32_t) override {
    if (m_reading) return;
    m_reading = true;
    if (KxEventLoop::Current()->RecvInRound(m_fd, this)) {
      ++m_inRound;
      return;
    }
    char text[64];
    const ssize_t n = ::recv(m_fd, text, sizeof text, 0);
    OnReceived(text, n < 0 ? -errno : static_cast<int>(n));
  }
  void OnSent(int result) override { m_sent = result; }
  void OnReceived(const char* data, int result) override {
    m_reading = false;
    KxEventLoop::Current()->Unwatch(m_fd);
    ::close(m_fd);
    m_fd = -1;
    std::string answer(data, result > 0 ? static_cast<size_t>(result) : 0);
    for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m_sent != 5) answer += "?";
    KxTcpEventServer::DeliverOnLoop(ReplyTicket(), answer, false);
  }

 private:
  std::atomic<int>& m_peerEnd;
  std::atomic<int>& m_inRound;
  int m_fd = -1;
  int m_sent = 0;
  bool m_reading = false;
};

class RelayServer : public LineServer {
 public:
  explicit RelayServer(bool batched) : LineServer(1, 0, batched) {}
  ~RelayServer() override { Stop(); }
  std::unique_ptr<KxTcpEventConnection> CreateConnection(int, const KxInetAddress&) override {
    return std::make_unique<RelayConnection>(served, timeouts, peerEnd, inRound);
  }
  std::atomic<int> peerEnd{-1};
  std::atomic<int> inRound{0};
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

// A client from local address 127.0.0.`host`, connected (the kernel
// completes the handshake before the server accepts).
Fd ClientFrom(int host, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in from = kxnettest::Loopback(0);
  from.sin_addr.s_addr = htonl(0x7f000000u + static_cast<uint32_t>(host));
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in to = kxnettest::Loopback(port);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

bool Served(const Fd& client) {
  return kxnettest::SendAll(client.Get(), "hi\n") && kxnettest::RecvExact(client.Get(), 3) == "HI\n";
}

constexpr char kAcceptLog[] = "test.accept";

size_t CountLines(const kxtest::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST_P(TcpEventServerTest, PerAddressAndTotalCapsRefuseTheExcessWhileOthersAreServed) {
  kxtest::LogCapture log(kAcceptLog);
  LineServer server(2, 0, Batched());
  KxTcpEventServer::Limits limits;
  limits.total = 6;
  limits.totalName = "TotalSetting";
  limits.perAddress = 3;
  limits.perAddressName = "PerAddressSetting";
  server.SetLimits(limits, kAcceptLog);
  server.Start();
  std::vector<Fd> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(ClientFrom(2, server.Port()));
    ASSERT_TRUE(Served(flood.back())) << i;
  }
  // The flooding address is refused at its cap, again and again, with one line.
  for (int i = 0; i < 3; ++i) {
    Fd refused = ClientFrom(2, server.Port());
    EXPECT_EQ(kxnettest::RecvAfterClose(refused.Get()), -1) << i;
  }
  Fd other = ClientFrom(3, server.Port());
  EXPECT_TRUE(Served(other)) << "another address is still served";
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.2 refused: it holds 3 connections (PerAddressSetting)"), 1u);
  // Served again, then refused again: a second episode, a second line.
  flood.pop_back();
  Fd again;
  for (int i = 0; i < 500 && again.Get() == -1; ++i) {
    Fd attempt = ClientFrom(2, server.Port());
    if (Served(attempt)) again = std::move(attempt);
  }
  ASSERT_NE(again.Get(), -1) << "the address's place came back with its close";
  Fd refused = ClientFrom(2, server.Port());
  EXPECT_EQ(kxnettest::RecvAfterClose(refused.Get()), -1);
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.2 refused: it holds 3"), 2u);

  // The total: 3 + 1 open, two more fill it; the next address is refused.
  Fd fifth = ClientFrom(4, server.Port());
  Fd sixth = ClientFrom(4, server.Port());
  ASSERT_TRUE(Served(fifth));
  ASSERT_TRUE(Served(sixth));
  Fd beyond = ClientFrom(5, server.Port());
  EXPECT_EQ(kxnettest::RecvAfterClose(beyond.Get()), -1);
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.5 refused: 6 connections open (TotalSetting)"), 1u);
  EXPECT_TRUE(Served(other)) << "those admitted are served throughout";
  EXPECT_GE(server.RefusedAtAccept(), 5u);
}

// Runs the test's body with the process's soft open-file limit lowered and
// every descriptor below it taken, then gives them back.
// Makes the loops' accept fail for want of descriptors until Release. In the
// AddressSanitizer build accept's error is injected: the sanitizers' own
// checks need descriptors (UndefinedBehaviorSanitizer's vptr check reads an
// object through a pipe and, with none free, reports a valid one as having an
// invalid vptr). Elsewhere the process's descriptors are used up.
class DescriptorFloor {
 public:
#if defined(__SANITIZE_ADDRESS__)
  DescriptorFloor() { KxTcpEventServer::InjectAcceptErrorForTests(EMFILE); }
  ~DescriptorFloor() { Release(); }
  void Release() { KxTcpEventServer::InjectAcceptErrorForTests(0); }
#else
  DescriptorFloor() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_saved), 0);
    Fd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(probe.Get()) + 32;
    probe.Reset();
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      Fd taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (taken.Get() < 0) break;
      m_taken.push_back(std::move(taken));
    }
  }
  ~DescriptorFloor() { Release(); }
  void Release() {
    m_taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }

 private:
  rlimit m_saved{};
  std::vector<Fd> m_taken;
#endif
};

double ProcessCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_P(TcpEventServerTest, OutOfDescriptorsTheLoopPausesAndResetsPendingClientsInsteadOfSpinning) {
  kxtest::LogCapture log(kAcceptLog);
  // Idle time-outs of 50 ms make the loop's tick 5 ms: its sweeps count turns.
  LineServer server(1, 50, Batched());
  server.SetLimits(KxTcpEventServer::Limits(), kAcceptLog);
  server.Start();
  {
    Fd first = kxnettest::TcpClient(server.Port());
    ASSERT_TRUE(Served(first));
    EXPECT_EQ(kxnettest::RecvAfterClose(first.Get()), -1) << "timed out";
  }
  // The clients' sockets exist before the descriptors run out.
  constexpr int kPending = 3;
  std::vector<Fd> pending;
  for (int i = 0; i < kPending; ++i) pending.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  DescriptorFloor floor;
  const sockaddr_in to = kxnettest::Loopback(server.Port());
  const std::uint64_t sweeps = server.Sweeps();
  const double cpu = ProcessCpuMs();
  for (Fd& client : pending) {
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  for (Fd& client : pending) EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), -1) << "taken and reset";
  // A fixed number of the loop's turns: a loop woken again and again by a
  // listener it cannot accept from would burn a CPU through them.
  constexpr std::uint64_t kTurns = 40;
  while (server.Sweeps() < sweeps + kTurns) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double used = ProcessCpuMs() - cpu;
  EXPECT_LT(used, 0.5 * kTurns * 5) << "CPU ms over " << kTurns << " turns of 5 ms";
  EXPECT_GE(server.AcceptPauses(), 1u);
  EXPECT_EQ(server.RefusedAtAccept(), static_cast<std::uint64_t>(kPending));
  floor.Release();
  EXPECT_EQ(CountLines(log, "Accepting paused: Too many open files"), 1u);
  // Descriptors free again: served again.
  Fd later;
  for (int i = 0; i < 100 && later.Get() == -1; ++i) {
    Fd attempt = kxnettest::TcpClient(server.Port());
    if (Served(attempt)) later = std::move(attempt);
  }
  EXPECT_NE(later.Get(), -1);
}

TEST_P(TcpEventServerTest, AClientWhoseDescriptorFallsInTheReserveIsReset) {
  kxtest::LogCapture log(kAcceptLog);
  LineServer server(1, 0, Batched());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30)) GTEST_SKIP() << "no open-file limit";
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Descriptors are given lowest first: whatever the server takes at its
  // start, accept gives one at least as high as this.
  Fd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  KxTcpEventServer::Limits limits;
  limits.descriptorReserve = static_cast<int>(limit.rlim_cur) - probe.Get();
  probe.Reset();
  server.SetLimits(limits, kAcceptLog);
  server.Start();
  const sockaddr_in to = kxnettest::Loopback(server.Port());
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), -1);
  EXPECT_EQ(server.RefusedAtAccept(), 1u);
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.1 refused: " + std::to_string(limits.descriptorReserve) +
                      " descriptors kept in reserve (open-file limit " + std::to_string(limit.rlim_cur) + ")"),
            1u);
}

// A message answered from another thread: the loop serves other partners
// meanwhile, the connection's later replies wait for it, and a partner that
// resets while its answer is awaited is freed only once the answer comes.
TEST_P(TcpEventServerTest, RepliesMadeElsewhereKeepTheOrderAndOutliveTheirPartner) {
  DeferringServer server(Batched());
  server.Start();
  Fd waiting = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(waiting.Get(), "first\nlater\nafter\n"));
  EXPECT_EQ(kxnettest::RecvExact(waiting.Get(), 6), "FIRST\n");
  const KxTcpEventConnection::Ticket first = server.TicketAt(0);
  ASSERT_NE(first.connection, nullptr);
  Fd other = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(other.Get(), "meanwhile\n"));
  EXPECT_EQ(kxnettest::RecvExact(other.Get(), 10), "MEANWHILE\n");
  EXPECT_FALSE(kxnettest::WaitReadable(waiting.Get(), 50)) << "nothing overtakes the awaited answer";
  std::thread([first] { KxTcpEventServer::Deliver(first, "LATER\n", false); }).join();
  EXPECT_EQ(kxnettest::RecvExact(waiting.Get(), 12), "LATER\nAFTER\n");

  Fd gone = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(gone.Get(), "later\n"));
  const KxTcpEventConnection::Ticket second = server.TicketAt(1);
  ASSERT_NE(second.connection, nullptr);
  linger hard{1, 0};
  ::setsockopt(gone.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  gone.Reset();
  ASSERT_TRUE(kxnettest::SendAll(other.Get(), "still\n"));
  EXPECT_EQ(kxnettest::RecvExact(other.Get(), 6), "STILL\n");
  KxTcpEventServer::Deliver(second, "DROPPED\n", false);
  ASSERT_TRUE(kxnettest::SendAll(other.Get(), "bye\n"));
  EXPECT_EQ(kxnettest::RecvExact(other.Get(), 4), "BYE\n");

  // One never answered: the server's end frees it.
  Fd unanswered = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(unanswered.Get(), "later\n"));
  ASSERT_NE(server.TicketAt(2).connection, nullptr);
}

// A message answered on its own loop once a descriptor the loop watches for
// it is ready: the loop serves others meanwhile; input the partner sends
// meanwhile neither overtakes the answer nor keeps the loop turning.
TEST_P(TcpEventServerTest, AnAnswerWatchedForComesOnTheLoopAndInputMeanwhileWaitsIdle) {
  EXPECT_EQ(KxEventLoop::Current(), nullptr);
  WatchingServer server(Batched());
  server.Start();
  Fd waiting = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(waiting.Get(), "first\nwatch\n"));
  EXPECT_EQ(kxnettest::RecvExact(waiting.Get(), 6), "FIRST\n");
  for (int i = 0; i < 5000 && server.writeEnd.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Fd writeEnd(server.writeEnd.load());
  ASSERT_NE(writeEnd.Get(), -1);
  ASSERT_TRUE(kxnettest::SendAll(waiting.Get(), "after\n"));
  // Idle time-outs of 50 ms make the loop's tick 5 ms: its sweeps count
  // turns. Input left unread and still waited for would wake it on end,
  // thousands of times a turn; an idle loop comes back a few times.
  const std::uint64_t sweeps = server.Sweeps();
  const std::uint64_t rounds = server.Rounds();
  constexpr std::uint64_t kTurns = 20;
  while (server.Sweeps() < sweeps + kTurns) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LT(server.Rounds() - rounds, 50 * kTurns) << "event waits over " << kTurns << " turns";
  Fd other = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(other.Get(), "meanwhile\n"));
  EXPECT_EQ(kxnettest::RecvExact(other.Get(), 10), "MEANWHILE\n");
  EXPECT_FALSE(kxnettest::WaitReadable(waiting.Get(), 20)) << "nothing overtakes the awaited answer";
  ASSERT_EQ(::write(writeEnd.Get(), "answer\n", 7), 7);
  EXPECT_EQ(kxnettest::RecvExact(waiting.Get(), 13), "ANSWER\nAFTER\n");
}

// A watcher's send and read made with the loop's round: both reported in
// the round that made them, the answer delivered from there; a loop of
// plain calls leaves them to the watcher.
TEST_P(TcpEventServerTest, AWatchersCallsGoWithTheLoopsRound) {
  RelayServer server(Batched());
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  for (int round = 0; round < 2; ++round) {
    server.peerEnd = -1;
    ASSERT_TRUE(kxnettest::SendAll(client.Get(), "relay\n"));
    for (int i = 0; i < 5000 && server.peerEnd.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Fd peer(server.peerEnd.load());
    ASSERT_NE(peer.Get(), -1);
    EXPECT_EQ(kxnettest::RecvExact(peer.Get(), 5), "ping\n");
    ASSERT_TRUE(kxnettest::SendAll(peer.Get(), "pong\n"));
    EXPECT_EQ(kxnettest::RecvExact(client.Get(), 5), "PONG\n");
  }
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "after\n"));
  EXPECT_EQ(kxnettest::RecvExact(client.Get(), 6), "AFTER\n");
  KxSocketBatch probe;
  EXPECT_EQ(server.inRound.load(), Batched() && probe.Open(2) ? 4 : 0);
}

INSTANTIATE_TEST_SUITE_P(Io, TcpEventServerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Batched" : "Plain"; });

}  // namespace
