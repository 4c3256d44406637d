/*
 * Runs servers derived from KxUdpServer on loopback and checks them from the client's side: what
 * is echoed, who is answered, and what PrintSelf shows before and after Stop. Small connection and
 * server subclasses record, refuse or misdirect datagrams. Their Run executes on receiver threads,
 * so results come back to the test either as reply datagrams or through a structure guarded by a
 * mutex.
 */
#include "KxUdpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "InspectionProbe.h"
#include "LoopbackEcho.h"
#include "ResetPlatform.h"

namespace {

using kxnettest::EchoUdpServer;
using kxnettest::Fd;
using kxtest::PrintSelfOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
};

// Sizes below, at and above the 4095 limit; the longest is cut, not dropped.
TEST_F(UdpServerTest, RepliesWithTheDatagramCutTo4095Bytes) {
  EchoUdpServer server(1);
  server.Start();
  Fd client = kxnettest::UdpClient();
  const struct {
    size_t sent;
    size_t echoed;
  } cases[] = {{1, 1}, {4095, 4095}, {5000, 4095}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string data(c.sent, '\0');
    // The repeating alphabet makes content depend on position, so a shifted or partly overwritten
    // echo differs from what was sent.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), server.Port(), data));
    bool ok = false;
    EXPECT_EQ(kxnettest::RecvDatagram(client.Get(), ok), data.substr(0, c.echoed));
    EXPECT_TRUE(ok);
  }
}

// Keeps what the connection saw, for the test to read.
struct Seen {
  // Run writes the fields on the receiver's thread while the test reads them on its own.
  std::mutex mutex;
  std::string data;
  // Starts at 1 so that a check for 0 passes only if Run really stored the byte.
  size_t terminator = 1;  // the byte after the data
  std::string address;
  int runs = 0;
};

class RecordingConnection : public KxUdpConnection {
 public:
  explicit RecordingConnection(Seen& seen) : m_seen(seen) {}
  void Run() override {
    std::lock_guard<std::mutex> lock(m_seen.mutex);
    m_seen.data.assign(m_buffer, m_bufferLength);
    m_seen.terminator = static_cast<unsigned char>(m_buffer[m_bufferLength]);
    m_seen.address = m_address.ToString();
    ++m_seen.runs;
    // The reply is only queued here and leaves after Run has returned, so a client that has it
    // finds the fields already filled in.
    Send("ok", 2);
  }
  void Stop() override {}

 private:
  Seen& m_seen;
};

class RecordingServer : public EchoUdpServer {
 public:
  explicit RecordingServer(Seen& seen) : EchoUdpServer(1), m_seen(seen) {}
  // The receivers call virtual functions and use m_seen through their connections, so they are
  // stopped while this class is still whole.
  ~RecordingServer() override { Stop(); }
  // Ownership passes as a raw pointer to the receiver, which deletes the connection when its loop
  // ends.
  KxUdpConnection* CreateConnection() override { return std::make_unique<RecordingConnection>(m_seen).release(); }

 private:
  Seen& m_seen;
};

// The server is declared after Seen and so is destroyed first: no connection outlives the record
// it writes to.
TEST_F(UdpServerTest, ConnectionSeesATerminatedDatagramAndItsSender) {
  Seen seen;
  RecordingServer server(seen);
  server.Start();
  Fd client = kxnettest::UdpClient();
  ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), server.Port(), "abc"));
  bool ok = false;
  EXPECT_EQ(kxnettest::RecvDatagram(client.Get(), ok), "ok");
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.data, "abc");
    EXPECT_EQ(seen.terminator, 0u);
    EXPECT_EQ(seen.address, "127.0.0.1:" + std::to_string(kxnettest::LocalPort(client.Get())));
  }

  // An empty datagram: length 0, the sender unknown, so the reply goes
  // nowhere the client would see.
  ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), server.Port(), ""));
  // No reply will announce the second run, so the count is polled for up to 300 times 10 ms, about
  // 3 s. The lock is released before each sleep so that Run can take it.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      if (seen.runs == 2) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.runs, 2);
  EXPECT_EQ(seen.data, "");
  EXPECT_EQ(seen.address, "0.0.0.0");
}

// Stop has to return well before its time-out, which shows that the waiting receivers were woken
// and did not just run out the clock.
TEST_F(UdpServerTest, StopEndsTheLoopAndPrintsShutdown) {
  EchoUdpServer server(2, 2000);
  const uint16_t port = server.Port();
  EXPECT_STREQ(server.State(), "init");
  server.Start();
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  server.Stop();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  // Stop waits for an event that Run posts as its last step; this waits for the thread itself.
  KxThread::WaitForThread(&server);
  EXPECT_STREQ(server.State(), "shutdown");

  const std::string rule(70, '-');
  const std::string one = PrintSelfOf(server, KxPrintSelf::eGeneral);
  EXPECT_EQ(one.rfind(rule + "\r\nDALTUdpServer - PrintSelf - Level: 1\r\nTime: ", 0), 0u) << one;
  // The socket is closed: the address reads as the any address, port 0.
  EXPECT_EQ(one.substr(one.find(rule + "\r\n\r\n", 10) + 74),
            "address: 0.0.0.0:0 state - shutdown\r\n\r\ntotal threads: 0\r\nidle threads: 0\r\n\r\n\r\n");
  const std::string none = PrintSelfOf(server, KxPrintSelf::eNone);
  // 76 is the rule's 70 dashes plus three line ends of two characters. At this level nothing but
  // the closing blank line follows the head.
  EXPECT_EQ(none.substr(none.size() - 76), rule + "\r\n\r\n\r\n");
  EXPECT_EQ(none.find("address"), std::string::npos);

  // The port is free again.
  KxUdpSocket again(KxInetAddress(0u, port), KxInetAddress());
  again.Close();
}

// Admits every sender but one port, and counts the datagrams it runs.
class PickyEchoServer : public EchoUdpServer {
 public:
  explicit PickyEchoServer(uint16_t refusedPort) : EchoUdpServer(4), m_refusedPort(refusedPort) {}
  ~PickyEchoServer() override { Stop(); }
  bool ValidSender(const KxInetAddress& sender) override { return sender.GetPort() != m_refusedPort; }

 private:
  uint16_t m_refusedPort;
};

TEST_F(UdpServerTest, ManySendersAtOnceAreEachAnsweredOnceAndARefusedOneNever) {
  Fd refused = kxnettest::UdpClient();
  // The refused client is opened first because its port is a constructor argument of the server.
  PickyEchoServer server(kxnettest::LocalPort(refused.Get()));
  server.Start();
  // Bursts from several senders at once, a window of 10 each (more would
  // overflow the socket's receive buffer, which loses datagrams anywhere).
  constexpr int kSenders = 6;
  constexpr int kWindow = 10;
  constexpr int kRounds = 4;
  std::vector<std::thread> senders;
  // Each thread writes only its own element, so no lock is needed. An early return leaves 0 there
  // and fails the comparison after the joins.
  std::vector<int> good(kSenders, 0);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Fd client = kxnettest::UdpClient();
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::string> sent, got;
        for (int i = 0; i < kWindow; ++i) {
          // A text such as "2/0/7" (sender, round, index) is unique, so a lost, doubled or
          // misrouted reply shows up in the comparison.
          sent.push_back(std::to_string(s) + "/" + std::to_string(r) + "/" + std::to_string(i));
          if (!kxnettest::SendDatagram(client.Get(), server.Port(), sent.back())) return;
          if (s == 0 && !kxnettest::SendDatagram(refused.Get(), server.Port(), "r")) return;
        }
        for (int i = 0; i < kWindow; ++i) {
          bool ok = false;
          got.push_back(kxnettest::RecvDatagram(client.Get(), ok));
          if (!ok) return;
        }
        // Four receivers serve the socket and may answer one sender's datagrams out of order, so
        // the sets are compared, not the sequence.
        std::sort(got.begin(), got.end());
        std::sort(sent.begin(), sent.end());
        if (got != sent) return;
      }
      // Silence after the last round rules out a surplus reply.
      if (!kxnettest::WaitReadable(client.Get(), 50)) good[static_cast<size_t>(s)] = 1;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(good, std::vector<int>(kSenders, 1)) << "each sender got each of its replies once";
  EXPECT_FALSE(kxnettest::WaitReadable(refused.Get(), 100));
}

// Echoes each datagram, except that "bad..." is answered to an address the
// system refuses to send to (broadcast, not enabled on the socket).
class FailingEchoConnection : public KxUdpConnection {
 public:
  void Run() override {
    // The changed address lasts for this datagram only: the next Take sets m_address again.
    if (std::string(m_buffer, m_bufferLength).rfind("bad", 0) == 0) m_address = KxInetAddress(std::string("255.255.255.255"), 9);
    Send(m_buffer, m_bufferLength);
  }
  void Stop() override {}
};

class FailingEchoServer : public EchoUdpServer {
 public:
  FailingEchoServer() : EchoUdpServer(1) {}
  ~FailingEchoServer() override { Stop(); }
  KxUdpConnection* CreateConnection() override { return std::make_unique<FailingEchoConnection>().release(); }
};

// Datagrams queued before the receiver starts are read as one batch, so
// their replies go out together: a refused reply first, in the middle and
// last loses none of the others, and each sender gets its replies in order.
TEST_F(UdpServerTest, ARefusedReplyInABatchLosesNoneOfTheOthers) {
  FailingEchoServer server;
  Fd a = kxnettest::UdpClient();
  Fd b = kxnettest::UdpClient();
  std::vector<std::string> toA, toB;
  auto send = [&](Fd& client, std::vector<std::string>* expected, const std::string& text) {
    // A failed ASSERT_TRUE leaves only the lambda, not the test. A null `expected` marks a
    // datagram whose sender gets no reply.
    ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), server.Port(), text));
    if (expected) expected->push_back(text);
  };
  send(a, nullptr, "bad first");
  // Twelve good datagrams and three bad ones make 15, which fits in one receive of at most 16.
  for (int i = 0; i < 6; ++i) {
    send(a, &toA, "a" + std::to_string(i));
    send(b, &toB, "b" + std::to_string(i));
    if (i == 2) send(b, nullptr, "bad middle");
  }
  send(b, nullptr, "bad last");
  server.Start();
  // The texts are compared unsorted: with a single receiver the order of the replies is part of
  // the check.
  for (auto [client, expected] : {std::make_pair(&a, &toA), std::make_pair(&b, &toB)}) {
    std::vector<std::string> got;
    for (size_t i = 0; i < expected->size(); ++i) {
      bool ok = false;
      got.push_back(kxnettest::RecvDatagram(client->Get(), ok));
    }
    EXPECT_EQ(got, *expected);
    EXPECT_FALSE(kxnettest::WaitReadable(client->Get(), 50));
  }
}

TEST_F(UdpServerTest, PrintsAndInspectsWhileRunning) {
  EchoUdpServer server(2);
  server.Start();
  // Each receiver's connection is listed (an echo connection prints
  // nothing); both receivers wait.
  std::string details;
  // A receiver counts as idle only around its receive call, so both may not show at once right
  // after Start; the loop allows about 3 s.
  for (int i = 0; i < 300 && details.find("idle threads: 2") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    details = PrintSelfOf(server, KxPrintSelf::eDetails);
  }
  const std::string rule(70, '-');
  // Searching from 10 passes over the rule that opens the text and finds the one closing the head.
  // 74 is its 70 dashes plus two line ends, so the comparison starts at the body and avoids the
  // changing time.
  EXPECT_EQ(details.substr(details.find(rule + "\r\n\r\n", 10) + 74),
            "connections:\n    \r\naddress: 0.0.0.0:" + std::to_string(server.Port()) +
                " state - waiting for message\r\n\r\ntotal threads: 2\r\nidle threads: 2\r\n\r\n\r\n");
  kstr::diag::KxInspector inspector;
  server.HandleInspection(inspector);
  ASSERT_EQ(inspector.GetValues().size(), 1u);
  EXPECT_EQ(inspector.GetValues()[0].first, "DALTUdpServer");
  EXPECT_NE(inspector.GetValues()[0].second.find("Level: 3\r\n"), std::string::npos);
}

}  // namespace
