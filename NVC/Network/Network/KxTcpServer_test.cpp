/*
 * Exercises a TCP server end to end over loopback: real clients connect, and the checks read what
 * comes back, the server's counters and state, its printed report and its log lines. Small server
 * subclasses steer the accept path at its hooks, by refusing a client, giving no connection or
 * leaving the port unbound, while counting factories show what the server makes and deletes.
 * Accepting and echoing run on other threads than the test, so several results are polled with
 * Eventually. Subclasses that override hooks call Stop in their destructor, before their own part
 * is gone.
 */
#include "KxTcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "InspectionProbe.h"
#include "KxPooledThread.h"
#include "LogCapture.h"
#include "LoopbackEcho.h"
#include "ResetPlatform.h"

namespace {

using kxnettest::EchoTcpServer;
using kxnettest::Fd;
using kxtest::PrintSelfOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Waits (briefly) until `cond` holds.
template <class F>
bool Eventually(F cond, int ms = 3000) {
  // The steady clock keeps the deadline right when the system time is changed. The condition is
  // tested before the deadline, so it runs at least once, then about every 5 ms; with the default
  // of 3000 a condition that stays false gives up after some 3 s.
  const auto end = steady_clock::now() + milliseconds(ms);
  while (!cond()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
};

TEST_F(TcpServerTest, EchoesAndStopsWithinASecond) {
  EchoTcpServer server(4, 1);
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  ASSERT_NE(client.Get(), -1);
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "hello"));
  EXPECT_EQ(kxnettest::RecvExact(client.Get(), 5), "hello");
  EXPECT_TRUE(Eventually([&] { return server.Registered() == 1; }));
  EXPECT_EQ(server.Accepted(), 1u);

  // The idle client keeps its worker in Read: the pool's stop must end it.
  const auto start = steady_clock::now();
  server.Stop();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_FALSE(server.GetRunning());
  EXPECT_STREQ(server.State(), "shutdown");
  EXPECT_EQ(server.Registered(), 0u);  // the pool deleted the connection
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), 0);
  const std::string text = PrintSelfOf(server, KxPrintSelf::eGeneral);
  EXPECT_NE(text.find(" state - shutdown\r\n"), std::string::npos) << text;
}

TEST_F(TcpServerTest, PrintSelfLayout) {
  EchoTcpServer server(4, 2);
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(client.Get(), "x"));
  ASSERT_EQ(kxnettest::RecvExact(client.Get(), 1), "x");
  // The echo comes from a worker and can arrive before the server thread is back at waiting; the
  // report prints the state, so the test lets it settle first.
  ASSERT_TRUE(Eventually([&] { return std::string(server.State()) == "waiting for connection"; }));

  const std::string rule(70, '-');
  const std::string head = rule + "\r\nDALTTcpServer - PrintSelf - Level: ";
  // One client holds one of the two started workers, which gives 2 total and 1 idle thread.
  const std::string general = "address: 0.0.0.0:" + std::to_string(server.Port()) +
                              " state - waiting for connection\r\n\r\ntotal threads: 2\r\nidle threads: 1\r\n"
                              "total accepted connections: 1\r\ntotal invalid connection attempts: 0\r\n\r\n\r\n";
  const std::string none = PrintSelfOf(server, KxPrintSelf::eNone);
  EXPECT_EQ(none.rfind(head + "0\r\nTime: ", 0), 0u) << none;
  // 76 is the 70 dashes of the rule plus three CRLFs of 2 characters each.
  EXPECT_EQ(none.substr(none.size() - 76), rule + "\r\n\r\n\r\n");  // header, blank line, final CRLF only

  const std::string one = PrintSelfOf(server, KxPrintSelf::eGeneral);
  EXPECT_EQ(one.rfind(head + "1\r\n", 0), 0u);
  // Searching from offset 10 passes over the start of the opening rule and finds the one that
  // closes the header; 74 is its 70 dashes plus two CRLFs, so the text compared starts right after
  // the blank line.
  EXPECT_EQ(one.substr(one.find(rule + "\r\n\r\n", 10) + 74), general) << one;

  const std::string details = PrintSelfOf(server, KxPrintSelf::eDetails);
  EXPECT_EQ(details.substr(details.find(rule + "\r\n\r\n", 10) + 74), "connections:\n  \r\n" + general);
  const std::string all = PrintSelfOf(server, KxPrintSelf::eAll);  // outside 1..3: as level 0
  EXPECT_EQ(all.substr(all.size() - 76), rule + "\r\n\r\n\r\n");

  kstr::diag::KxInspector inspector;
  server.HandleInspection(inspector);
  ASSERT_EQ(inspector.GetValues().size(), 1u);
  EXPECT_EQ(inspector.GetValues()[0].first, "DALTTcpServer");
  EXPECT_NE(inspector.GetValues()[0].second.find("Level: 3\r\n"), std::string::npos);
  EXPECT_NE(inspector.GetValues()[0].second.find("connections:\n"), std::string::npos);
}

// Refuses every client before any connection object exists.
class RefusingServer : public EchoTcpServer {
 public:
  RefusingServer() : EchoTcpServer(2, 1) {}
  // Stopping here and not in a base destructor matters because the server thread calls this
  // class's overrides and writes its counters; both are gone once this destructor has finished.
  ~RefusingServer() override { Stop(); }
  bool ValidConnection(KxTcpSocket& socket) override {
    // Written by the server thread before it refuses, so a test that has seen the invalid count
    // rise can compare it with the client's port.
    remote = socket.GetRemoteAddress().GetPort();
    return false;
  }
  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override {
    ++created;
    return EchoTcpServer::CreateConnection(socket);
  }
  std::atomic<int> created{0};
  std::atomic<int> remote{0};
};

TEST_F(TcpServerTest, InvalidConnectionIsClosedAtOnceAndCounted) {
  // Capturing from trace level up lets the later check that no "Connection accepted" line exists
  // cover the lower levels too.
  kxtest::LogCapture cap("NVC.Network.Network.KxTcpServer", kstr::diag::LV_TRACE);
  RefusingServer server;
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  ASSERT_NE(client.Get(), -1);
  errno = 0;
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), -1);  // hard close
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(Eventually([&] { return server.Invalid() == 1; }));
  EXPECT_EQ(server.remote, kxnettest::LocalPort(client.Get()));
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(server.created, 0);
  server.Stop();
  EXPECT_FALSE(cap.Contains("Connection accepted"));
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "After Accept"));
  EXPECT_NE(PrintSelfOf(server, KxPrintSelf::eGeneral).find("total invalid connection attempts: 1\r\n"),
            std::string::npos);
}

// CreateConnection giving null: counted, nothing registered, client closed.
class DroppingServer : public EchoTcpServer {
 public:
  DroppingServer() : EchoTcpServer(2, 1) {}
  ~DroppingServer() override { Stop(); }
  KxTcpConnection* CreateConnection(KxTcpSocket*) override { return nullptr; }
};

TEST_F(TcpServerTest, NullConnectionClosesTheClient) {
  DroppingServer server;
  server.Start();
  Fd client = kxnettest::TcpClient(server.Port());
  // An orderly end this time, not a reset: the client was let in, and only the missing connection
  // object ends it.
  EXPECT_EQ(kxnettest::RecvAfterClose(client.Get()), 0);
  EXPECT_TRUE(Eventually([&] { return server.Accepted() == 1; }));
  EXPECT_EQ(server.Registered(), 0u);
}

// With one worker and no pool wait, a second client is refused by the pool:
// its connection is deleted (closing it) and the first one goes on.
TEST_F(TcpServerTest, ConnectionRefusedByThePoolIsDeleted) {
  kxtest::LogCapture cap("NVC.Network.Network.KxTcpServer", kstr::diag::LV_WARN);
  EchoTcpServer server(1, 1);
  server.Start();
  Fd first = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(first.Get(), "a"));
  ASSERT_EQ(kxnettest::RecvExact(first.Get(), 1), "a");  // the only worker is busy with it
  Fd second = kxnettest::TcpClient(server.Port());
  EXPECT_EQ(kxnettest::RecvAfterClose(second.Get()), 0);
  EXPECT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
  // Both clients were accepted, but only the first still has a connection object; the pool's
  // refusal does not lower the accepted count.
  EXPECT_EQ(server.Registered(), 1u);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "Thread pool refused connection"));
  ASSERT_TRUE(kxnettest::SendAll(first.Get(), "b"));
  EXPECT_EQ(kxnettest::RecvExact(first.Get(), 1), "b");
}

// Not bound before Start: Run binds, under the logger of port 0.
class UnboundServer : public KxTcpServer {
 public:
  explicit UnboundServer(unsigned short port, int timeout = 1000)
      : KxTcpServer(port, timeout, nullptr) {}
  ~UnboundServer() override { Stop(); }
  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override {
    return std::make_unique<kxnettest::EchoTcpConnection>(socket).release();
  }
  bool Bound() const { return m_bound; }
  const char* State() const { return m_state; }
};

TEST_F(TcpServerTest, LoggerNamesPortZeroWhenNotBoundBeforeStart) {
  EXPECT_EQ(GetLoggerName(15868), "NVC.Network.Network.KxTcpServer.Port 15868");
  kxtest::LogCapture cap("NVC.Network.Network.KxTcpServer", kstr::diag::LV_INFO);
  // Port 0 lets the system choose at bind time. The thread's logger is named before that, so every
  // captured line must carry port 0, not the chosen one.
  UnboundServer server(0);
  EXPECT_STREQ(server.State(), "init");
  server.Start();
  ASSERT_TRUE(Eventually([&] { return server.Bound(); }));
  server.Stop();
  bool started = false;
  for (const auto& r : cap.Records()) {
    EXPECT_EQ(r.logger, "NVC.Network.Network.KxTcpServer.Port 0");
    if (r.text == "Server thread started") started = r.level == kstr::diag::LV_INFO;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_INFO, "Server thread stopping, connections = 0"));
}

TEST_F(TcpServerTest, BusyPortEndsTheThreadWithAnErrorLine) {
  kxtest::LogCapture cap("NVC.Network.Network.KxTcpServer", kstr::diag::LV_INFO);
  EchoTcpServer holder(1, 0, 0);  // listens on the port
  // Takes the port the holder already listens on, so its bind must fail; the 100 is the time-out
  // that Stop waits out below.
  UnboundServer server(holder.Port(), 100);
  // Capture begins before Start because the server thread itself writes the error line.
  testing::internal::CaptureStderr();
  server.Start();
  // Waiting for the thread's end makes sure the error line is complete before the capture is read.
  KxThread::WaitForThread(&server);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TCPServer failed to bind to port: Bind failed: " + std::to_string(EADDRINUSE) + " (port " +
                     std::to_string(holder.Port()) + ": address already in use)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Failed to bind to port"));
  EXPECT_FALSE(server.Bound());
  EXPECT_TRUE(server.GetLocalAddress().IsAnyAddress());  // the socket was closed
  EXPECT_EQ(server.GetLocalAddress().GetPort(), 0);
  // No completion event: Stop waits out its time-out.
  const auto start = steady_clock::now();
  server.Stop();
  // 10 ms below the 100 ms time-out, which leaves room for timer rounding.
  EXPECT_GE(steady_clock::now() - start, milliseconds(90));
}

// Factories handed to the server: the thread factory makes the workers, the
// socket factory the accepted sockets, and the server deletes the latter.
struct Counts {
  // The counters live outside the server and its factories, which only hold references, so they
  // can still be read after the server is gone. They are atomic because the server thread
  // increases some of them while the test reads.
  std::atomic<int> workers{0};
  std::atomic<int> sockets{0};
  std::atomic<int> factoriesGone{0};
};

class CountingThreadFactory : public KxPooledThreadFactory {
 public:
  explicit CountingThreadFactory(Counts& counts) : m_counts(counts) {}
  std::unique_ptr<KxPooledThread> GetPooledThread(KxThreadGroup& group, KxThreadPool* pool) override {
    ++m_counts.workers;
    return KxPooledThreadFactory::GetPooledThread(group, pool);
  }

 private:
  Counts& m_counts;
};

class CountingSocketFactory : public KxTcpSocketFactory {
 public:
  explicit CountingSocketFactory(Counts& counts) : m_counts(counts) {}
  // Tells the test when the server deletes this factory. Only this class reports its end, hence
  // the expected count of 1 although two factories are handed over.
  ~CountingSocketFactory() override { ++m_counts.factoriesGone; }
  KxTcpSocket* CreateSocket() override {
    ++m_counts.sockets;
    return KxTcpSocketFactory::CreateSocket();
  }

 private:
  Counts& m_counts;
};

class FactoryServer : public KxTcpServer {
 public:
  explicit FactoryServer(Counts& counts)
      : KxTcpServer(KxInetAddress("127.0.0.1", 0), 1000, 3, 2, true, KxTimePeriod(0, 0, 0, 60),
                    std::make_unique<CountingThreadFactory>(counts).release(),
                    std::make_unique<CountingSocketFactory>(counts).release()) {
    // Binding in the constructor makes the chosen port readable before any client connects.
    Bind(10);
  }
  ~FactoryServer() override { Stop(); }
  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override {
    return std::make_unique<kxnettest::EchoTcpConnection>(socket).release();
  }
};

TEST_F(TcpServerTest, UsesAndOwnsTheGivenFactories) {
  Counts counts;
  {
    // The inner scope ends the server's life before the last check, while the counts it refers to
    // live on.
    FactoryServer server(counts);
    // Checked before Start: the workers are made during construction, not when the server runs.
    EXPECT_EQ(counts.workers, 2);  // the start size
    server.Start();
    Fd client = kxnettest::TcpClient(server.GetLocalAddress().GetPort());
    ASSERT_TRUE(kxnettest::SendAll(client.Get(), "z"));
    EXPECT_EQ(kxnettest::RecvExact(client.Get(), 1), "z");
    EXPECT_EQ(counts.sockets, 1);
  }
  EXPECT_EQ(counts.factoriesGone, 1);
}

}  // namespace

namespace {

// The two connections are never served; each adds only its key with an empty text, and both can
// share one inspector.
TEST(ConnectionInspectionTest, ConnectionsReportUnderTheirKeys) {
  kxnettest::EchoUdpConnection udp;
  KxTcpSocket* socket = std::make_unique<KxTcpSocket>().release();
  kxnettest::EchoTcpConnection tcp(socket);
  kstr::diag::KxInspector inspector;
  tcp.HandleInspection(inspector);
  udp.HandleInspection(inspector);
  const kstr::diag::KxInspector::Values expected{{"DALTTcpConnection", ""}, {"DALTUdpConnection", ""}};
  EXPECT_EQ(inspector.GetValues(), expected);
}

}  // namespace
