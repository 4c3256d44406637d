#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DALTTestBodies.h"
#include "DaltWire.h"
#include "FakeClock.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineTestSupport.h"
#include "KxDALTBody.h"
#include "KxDALTBodyFactory.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTHandlerKit.h"
#include "KxDALTTcpConnection.h"
#include "KxDALTTcpServer.h"
#include "KxDALTUdpServer.h"
#include "KxDnsCache.h"
#include "KxFiber.h"
#include "KxPolicyAgentKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSlowDirectoryKit.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "PortReservation.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "Utilities.h"
#include "WaitFor.h"

namespace {

using WireMessage = daltwire::Message;
constexpr std::uint32_t kLocal = 0x7f000001;
constexpr std::uint32_t kOther = 0x7f000002;
constexpr std::uint32_t kThird = 0x7f000003;
constexpr int kWaitMs = 5000;
// For waits on replies that must come however slow the machine is: only a
// guard against a hang, which a healthy run never approaches.
constexpr int kHangGuardMs = 120000;

sockaddr_in Address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

// A socket of the test's own, optionally bound to a local address.
class Socket {
 public:
  Socket(int type, std::uint32_t from) : m_fd(::socket(AF_INET, type, 0)) {
    sockaddr_in a = Address(from, 0);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Socket() { ::close(m_fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }
  // Waits up to `ms` for input; true when some (or the end) is there.
  bool Readable(int ms) const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

 private:
  int m_fd;
};

class TcpClient : public Socket {
 public:
  TcpClient(std::uint16_t port, std::uint32_t from = kLocal) : Socket(SOCK_STREAM, from) {
    sockaddr_in a = Address(kLocal, port);
    m_connected = ::connect(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return m_connected; }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // One reply, or nothing when the connection ended or nothing came within
  // `ms` of the last input.
  bool ReadReply(daltwire::Reply& reply, int ms = kWaitMs) {
    std::string bytes;
    while (true) {
      if (daltwire::ParseReply(bytes, reply)) {
        m_rest = bytes.substr(reply.length);
        return true;
      }
      if (!m_rest.empty()) {
        bytes.swap(m_rest);
        continue;
      }
      if (!Readable(ms)) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  // True when the server ends the connection within the wait.
  bool Closed() {
    if (!Readable(kWaitMs)) return false;
    char c;
    return ::recv(fd(), &c, 1, 0) <= 0;
  }

 private:
  bool m_connected = false;
  std::string m_rest;
};

// How often the server's record of the connection of the client on `fd`
// entered stage `stage`, from the server's report (-1: not there).
int StageCount(const std::string& report, int fd, int stage) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::string header = "\n:" + std::to_string(ntohs(local.sin_port)) + " state - ";
  const size_t at = report.find(header);
  if (at == std::string::npos) return -1;
  const size_t end = report.find(" state - ", at + header.size());
  char entry[8];
  std::snprintf(entry, sizeof entry, "(%02d/", stage);
  const size_t found = report.substr(at, end == std::string::npos ? std::string::npos : end - at).find(entry);
  return found == std::string::npos ? 0 : std::stoi(report.substr(at + found + 4, 8));
}

class UdpClient : public Socket {
 public:
  UdpClient(std::uint16_t port, std::uint32_t from = kLocal) : Socket(SOCK_DGRAM, from), m_port(port) {}
  void Send(const std::string& bytes) {
    sockaddr_in a = Address(kLocal, m_port);
    ASSERT_EQ(::sendto(fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(bytes.size()));
  }
  bool Receive(daltwire::Reply& reply, int ms = kWaitMs) {
    if (!Readable(ms)) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
    return n > 0 && daltwire::ParseReply(std::string(buffer, static_cast<size_t>(n)), reply);
  }

 private:
  std::uint16_t m_port;
};

class DALTServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  void TearDown() override {
    m_udp.reset();
    m_tcp.reset();
    KxDALTBodyFactory::SetTestMaker(nullptr);
    KxDALTTcpConnection::SetIdleUnitForTest(60000);
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Both servers on a free port, with these settings besides.
  // `directory` (not owned; null: none) answers the lookups' user names.
  void Start(const kxtest::IniEntries& entries = {}, KxSmartProxy<KxDirectoryServiceCacheBase>* directory = nullptr) {
    m_port = m_reserved.Port();
    ASSERT_NE(m_port, 0);
    kxtest::IniEntries all = entries;
    all.push_back({"Port", std::to_string(m_port)});
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", all}});
    SetInstallPath(m_dir.path());  // the ini reader reads from the install path
    KxQRMSvrIniParameters params("qrmserver.ini");
    ASSERT_TRUE(params.readIniFile());
    ASSERT_EQ(KxQRMSvrIniParameters::getTarnwellPort(), m_port);
    m_tcp = std::make_unique<KxDALTTcpServer>(directory);
    m_tcp->Start();
    m_udp = std::make_unique<KxDALTUdpServer>(directory);
    m_udp->Start();
  }
  std::string TcpReport() {
    std::ostringstream out;
    m_tcp->PrintSelf(out, KxPrintSelf::eDetails);
    return out.str();
  }
  static std::string Status(std::uint32_t id) { return WireMessage(128, 0x0200, id).Bytes(); }

  kxtest::TempCwd m_dir;
  // Held until the test ends: the TCP server binds beside it (SO_REUSEADDR);
  // the port was free for UDP when reserved.
  kxtest::PortReservation m_reserved;
  std::uint16_t m_port = 0;
  std::unique_ptr<KxDALTTcpServer> m_tcp;
  std::unique_ptr<KxDALTUdpServer> m_udp;
};

TEST_F(DALTServersTest, AllowListAdmitsPartnersOnBothTransports) {
  Start();
  kxtest::LogCapture log("FilteringService.DALT", kstr::diag::LV_DEBUG);
  for (KxDALTClientCache* list : {&m_tcp->GetAllowedClients(), &m_udp->GetAllowedClients()}) {
    list->SetAllowedClients({kLocal});
  }
  daltwire::Reply reply;
  {
    TcpClient refused(m_port, kOther);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.Closed());
    EXPECT_TRUE(kxtest::WaitFor([&] { return TcpReport().find("total invalid connection attempts: 1") != std::string::npos; }, kWaitMs));
  }
  const std::uint32_t served = KxDALTConnectionStats::itself().GetTotal(128);
  UdpClient other(m_port, kOther);
  other.Send(Status(1));
  EXPECT_TRUE(kxtest::WaitFor([&] { return log.Contains("partner not allowed dropped: 127.0.0.2"); }, kWaitMs));
  EXPECT_FALSE(other.Receive(reply, 100));
  EXPECT_EQ(KxDALTConnectionStats::itself().GetTotal(128), served) << "no worker ran it";

  TcpClient admitted(m_port, kLocal);
  admitted.Send(Status(2));
  ASSERT_TRUE(admitted.ReadReply(reply));
  EXPECT_EQ(reply.id, 2u);
  UdpClient local(m_port, kLocal);
  local.Send(Status(3));
  ASSERT_TRUE(local.Receive(reply));
  EXPECT_EQ(reply.id, 3u);

  // An empty list admits everyone.
  for (KxDALTClientCache* list : {&m_tcp->GetAllowedClients(), &m_udp->GetAllowedClients()}) {
    list->SetAllowedClients({});
  }
  TcpClient second(m_port, kOther);
  second.Send(Status(4));
  ASSERT_TRUE(second.ReadReply(reply));
  EXPECT_EQ(reply.id, 4u);
  other.Send(Status(5));
  ASSERT_TRUE(other.Receive(reply));
  EXPECT_EQ(reply.id, 5u);
}

size_t CountLines(const kxtest::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(DALTServersTest, RefusedPartnersAreWarnedOncePerAddressAndMinute) {
  kxtest::FakeClock clock(1700000000);
  // One receiver: datagrams are taken in the order sent.
  Start({{"MinDALTConnections", "1"}});
  kxtest::LogCapture log("FilteringService.DALT", kstr::diag::LV_WARN);
  for (KxDALTClientCache* list : {&m_tcp->GetAllowedClients(), &m_udp->GetAllowedClients()}) {
    list->SetAllowedClients({kLocal});
  }
  UdpClient local(m_port, kLocal);
  daltwire::Reply reply;
  int tcpRefused = 0;
  // Refusals from two addresses; then the ones still in the queue are
  // behind a served datagram.
  auto Refuse = [&](std::uint32_t from) {
    TcpClient refused(m_port, from);
    EXPECT_TRUE(refused.Closed());
    ++tcpRefused;
    UdpClient datagram(m_port, from);
    datagram.Send(Status(1));
  };
  auto Settle = [&] {
    const std::string invalid = "total invalid connection attempts: " + std::to_string(tcpRefused);
    EXPECT_TRUE(kxtest::WaitFor([&] { return TcpReport().find(invalid) != std::string::npos; }, kWaitMs));
    local.Send(Status(2));
    ASSERT_TRUE(local.Receive(reply));
  };
  for (int i = 0; i < 3; ++i) Refuse(kOther);
  Refuse(kThird);
  Settle();
  const std::string tcpLine = "DALT connection from a partner not allowed refused: ";
  const std::string udpLine = "DALT datagram from a partner not allowed dropped: ";
  EXPECT_EQ(CountLines(log, tcpLine + "127.0.0.2 (not in daltClients)"), 1u);
  EXPECT_EQ(CountLines(log, udpLine + "127.0.0.2 (not in daltClients)"), 1u);
  EXPECT_EQ(CountLines(log, tcpLine + "127.0.0.3"), 1u);
  EXPECT_EQ(CountLines(log, udpLine + "127.0.0.3"), 1u);
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, tcpLine + "127.0.0.2"));
  clock.Advance(KxTimePeriod(0, 0, 0, 59));
  Refuse(kOther);
  Settle();
  EXPECT_EQ(CountLines(log, tcpLine + "127.0.0.2"), 1u) << "within the minute";
  clock.Advance(KxTimePeriod(0, 0, 0, 2));
  Refuse(kOther);
  Settle();
  EXPECT_EQ(CountLines(log, tcpLine + "127.0.0.2"), 2u) << "a minute later";
  EXPECT_EQ(CountLines(log, udpLine + "127.0.0.2"), 2u);
}

TEST_F(DALTServersTest, OneAddressIsCappedWhileOthersAreServed) {
  kxtest::LogCapture log("FilteringService.DALT", kstr::diag::LV_WARN);
  Start({{"MaxDALTConnections", "5"}, {"MaxDALTConnectionsPerClient", "3"}});
  daltwire::Reply reply;
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (std::uint32_t i = 0; i < 3; ++i) {
    flood.push_back(std::make_unique<TcpClient>(m_port, kOther));
    flood.back()->Send(Status(i));
    ASSERT_TRUE(flood.back()->ReadReply(reply)) << i;
  }
  for (int i = 0; i < 2; ++i) {
    TcpClient over(m_port, kOther);
    EXPECT_TRUE(over.Closed()) << "past its address's cap";
  }
  TcpClient local(m_port, kLocal);
  local.Send(Status(10));
  ASSERT_TRUE(local.ReadReply(reply)) << "another address is served";
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.2 refused: it holds 3 connections (MaxDALTConnectionsPerClient)"),
            1u);
  // The fifth connection fills the total; a sixth, from a fresh address, is refused.
  TcpClient third(m_port, kThird);
  third.Send(Status(11));
  ASSERT_TRUE(third.ReadReply(reply));
  TcpClient beyond(m_port, kThird);
  EXPECT_TRUE(beyond.Closed());
  EXPECT_EQ(CountLines(log, "Connection from 127.0.0.3 refused: 5 connections open (MaxDALTConnections)"), 1u);
  local.Send(Status(12));
  ASSERT_TRUE(local.ReadReply(reply)) << "those admitted are still served";
  EXPECT_EQ(m_tcp->RefusedAtAccept(), 3u);
}

TEST_F(DALTServersTest, TcpServesPipelinedRequestsInOrderAndKeepsFraming) {
  KxDALTBodyFactory::SetTestMaker([](int type) -> std::unique_ptr<KxDALTBody> {
    return type == 130 ? std::make_unique<dalttest::EchoBody>() : nullptr;
  });
  Start();
  TcpClient client(m_port);
  client.Send(Status(1) + Status(2) + WireMessage(130, 0x0200, 3).U32(33).Raw("xyz").Bytes() +
              WireMessage(130, 0x0200, 4).U32(44).Bytes());
  daltwire::Reply reply;
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) {
    ASSERT_TRUE(client.ReadReply(reply)) << id;
    EXPECT_EQ(reply.id, id);
  }
  EXPECT_EQ(daltwire::Hex(reply.body), "00 00 00 2C");

  // A body shorter than its handler's fields: no reply, the connection
  // closes, and the next message is never read as that body.
  client.Send(WireMessage(130, 0x0200, 5).U16(7).Bytes() + Status(6));
  EXPECT_TRUE(client.Closed());
}

// What a URL or HTTP lookup's decision calls, and the name server.
struct DecisionPeers {
  kxtest::ScriptedLookupAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot{&policy};
  kxtest::KitRoleAgent roles;
  kxtest::ScopedSingleton<KxRoleAgent> roleSlot{&roles};
  kxtest::RecordingLogAgent log;
  kxtest::ScopedSingleton<KxLogAgent> logSlot{&log};
  kxnettest::ScopedResolver names;
  KxDnsCache dns{100, 60};
};

TEST_F(DALTServersTest, DynamicLookupWithTooManyCategoriesKeepsTheFraming) {
  DecisionPeers peers;
  Start();
  KxQRMSvrIniParameters::setDNSLookup(0);
  auto Dynamic = [](std::uint16_t type, std::uint32_t id, const std::string& url, std::uint16_t categories) {
    WireMessage m(type, 0x0401, id);
    m.U16(0).U16(0).Ipv4("10.1.2.3").Ipv4("10.0.0.9").U32(1).Text("GET").Text("HTTP/1.1").Text(url).U16(80);
    m.Text("").Text("");
    if (type == 168) m.U32(1).U32(2).U32(3);
    m.U16(categories);
    for (std::uint16_t i = 0; i < categories; ++i) m.U16(i);
    return m.Bytes();
  };
  TcpClient client(m_port);
  // 65 categories are not used, and their 130 bytes are not the next message.
  client.Send(Dynamic(168, 1, "http://first.test/", 65) + Dynamic(169, 2, "http://second.test/", 1));
  daltwire::Reply reply;
  ASSERT_TRUE(client.ReadReply(reply));
  EXPECT_EQ(reply.command, 168);
  EXPECT_EQ(reply.id, 1u);
  ASSERT_TRUE(client.ReadReply(reply));
  EXPECT_EQ(reply.command, 169);
  EXPECT_EQ(reply.id, 2u);
  const auto calls = peers.policy.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].categories.empty());
  EXPECT_EQ(calls[1].url, "http://second.test/");
  EXPECT_EQ(calls[1].categories.size(), 1u);
  // The servers go before the agents they call.
  m_udp.reset();
  m_tcp.reset();
}

TEST_F(DALTServersTest, EachDatagramIsAnsweredOnceToItsSender) {
  Start();
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> senders;
  for (std::uint32_t s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      UdpClient client(m_port);
      daltwire::Reply reply;
      for (std::uint32_t i = 0; i < 50; ++i) {
        const std::uint32_t id = s * 1000 + i;
        client.Send(Status(id));
        if (!client.Receive(reply)) continue;
        if (reply.id == id && reply.length == 20) {
          ++answered;
        } else {
          ++wrong;
        }
      }
      if (client.Readable(50)) ++wrong;  // a second answer
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(answered.load(), 400);
  EXPECT_EQ(wrong.load(), 0);

  UdpClient client(m_port);
  daltwire::Reply reply;
  client.Send(std::string(1, '\0'));
  EXPECT_FALSE(client.Receive(reply, 200)) << "a 1-byte datagram gets no reply";
  client.Send(WireMessage(128, 0x0200, 9).Bytes() + "surplus");
  ASSERT_TRUE(client.Receive(reply)) << "bytes after the message are ignored";
  EXPECT_EQ(reply.id, 9u);
  client.Send(WireMessage(136, 0x0400, 10).Bytes());
  EXPECT_FALSE(client.Receive(reply, 200)) << "error replies never reach UDP partners";
  // Longer than a datagram request may be: cut to 4095 bytes, it falls
  // short of its length word and is refused without a reply.
  client.Send(WireMessage(128, 0x0200, 11).Raw(std::string(5000 - 12, 'z')).Bytes());
  EXPECT_FALSE(client.Receive(reply, 200)) << "an oversize datagram gets no reply";
  client.Send(Status(12));
  ASSERT_TRUE(client.Receive(reply));
  EXPECT_EQ(reply.id, 12u);
}

TEST_F(DALTServersTest, TcpConnectionWithoutProgressIsClosedAfterDALTTimeout) {
  KxDALTTcpConnection::SetIdleUnitForTest(100);
  kxtest::LogCapture log("FilteringService.DALT");
  Start({{"DALTTimeout", "1"}});
  daltwire::Reply reply;
  const std::string message = WireMessage(128, 0x0200, 2).Raw(std::string(52, 'x')).Bytes();  // 64 bytes
  // Idle after a reply; a message begun and never finished; a message
  // trickled a byte at a time, slower than it must be finished.
  TcpClient idle(m_port);
  idle.Send(Status(1));
  ASSERT_TRUE(idle.ReadReply(reply));
  TcpClient partial(m_port);
  partial.Send(message.substr(0, 6));
  TcpClient trickle(m_port);
  bool trickleClosed = false;
  for (size_t i = 0; i < message.size() && !trickleClosed; ++i) {
    // A send refused means the service has already reset the connection
    // (it closed between the last wait and this byte).
    if (::send(trickle.fd(), &message[i], 1, MSG_NOSIGNAL) != 1) {
      trickleClosed = true;
      break;
    }
    trickleClosed = trickle.Readable(30);
  }
  EXPECT_TRUE(trickleClosed) << "a trickled message times out too";
  EXPECT_TRUE(trickle.Closed());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(partial.Closed());
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "KxDALTTcpConnection: idle connection closed"));
}

TEST_F(DALTServersTest, ManyTcpClientsAreServedInOrderBesideStalledAndIdleOnes) {
  // One event loop: idle and stalled partners must not hold it.
  Start({{"MinDALTConnections", "1"}});
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<TcpClient>(m_port));
  TcpClient partial(m_port);
  partial.Send(Status(99).substr(0, 5));
  // A partner that sends requests and never reads a reply.
  TcpClient stalled(m_port);
  int size = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::string burst;
  for (std::uint32_t i = 0; i < 1000; ++i) burst += Status(i);
  // As much as the server takes before its replies pile up past its limit.
  size_t at = 0;
  for (int stuck = 0; stuck < 10;) {
    const ssize_t n = ::send(stalled.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % burst.size();
      continue;
    }
    ++stuck;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  constexpr int kClients = 16;
  constexpr std::uint32_t kEach = 30;
  std::vector<int> inOrder(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TcpClient client(m_port);
      // Pipelined in windows of 10.
      daltwire::Reply reply;
      for (std::uint32_t w = 0; w < kEach; w += 10) {
        std::string window;
        for (std::uint32_t i = w; i < w + 10; ++i) window += Status(static_cast<std::uint32_t>(c) * 1000 + i);
        if (::send(client.fd(), window.data(), window.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(window.size())) return;
        for (std::uint32_t i = w; i < w + 10; ++i) {
          // However slow the machine, every reply must come, in order.
          if (!client.ReadReply(reply, kHangGuardMs) || reply.id != static_cast<std::uint32_t>(c) * 1000 + i) return;
        }
      }
      inOrder[static_cast<size_t>(c)] = 1;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(inOrder, std::vector<int>(kClients, 1));
  EXPECT_NE(TcpReport().find("total accepted connections: " + std::to_string(42 + kClients)), std::string::npos);
}

namespace {
// Holds every request until released; counts the requests it saw.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};
Gate* g_gate = nullptr;

class GateBody : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override {
    std::uint32_t value = 0;
    stream >> value;
    std::unique_lock<std::mutex> lock(g_gate->mutex);
    ++g_gate->entered;
    g_gate->cv.notify_all();
    g_gate->cv.wait(lock, [] { return g_gate->open; });
    return writeResponse(stream, header, std::string(4, 'v'), KxDALTHeader::DALT_NO_ERROR);
  }
};
}  // namespace

TEST_F(DALTServersTest, StopAnswersTheRequestBeingServedAndClosesEveryConnection) {
  Gate gate;
  g_gate = &gate;
  KxDALTBodyFactory::SetTestMaker([](int type) -> std::unique_ptr<KxDALTBody> {
    return type == 130 ? std::make_unique<GateBody>() : nullptr;
  });
  Start({{"MinDALTConnections", "2"}});
  TcpClient served(m_port);
  TcpClient partial(m_port);
  // A whole request held in its handler, a second one queued behind it, and
  // a message of which only a part arrived.
  served.Send(WireMessage(130, 0x0200, 1).U32(1).Bytes() + WireMessage(130, 0x0200, 2).U32(2).Bytes());
  partial.Send(WireMessage(130, 0x0200, 3).U32(3).Bytes().substr(0, 14));
  UdpClient datagram(m_port);
  datagram.Send(WireMessage(130, 0x0200, 4).U32(4).Bytes());
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return gate.entered == 2; }));
  }
  std::thread stopper([&] {
    m_tcp->Stop();
    m_udp->Stop();
  });
  // Stop has begun (it then waits for the handler) before the gate opens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!m_tcp->IsStopping() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(m_tcp->IsStopping());
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.cv.notify_all();
  }
  stopper.join();
  daltwire::Reply reply;
  ASSERT_TRUE(served.ReadReply(reply)) << "the request in its handler is answered";
  EXPECT_EQ(reply.id, 1u);
  EXPECT_TRUE(served.Closed()) << "the queued one is dropped with the connection";
  EXPECT_TRUE(partial.Closed());
  ASSERT_TRUE(datagram.Receive(reply)) << "the datagram in its handler is answered";
  EXPECT_EQ(reply.id, 4u);
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.entered, 2) << "no partial or queued request reached a handler";
  g_gate = nullptr;
}

TEST_F(DALTServersTest, StopEndsBothServersAndFreesThePort) {
  Start();
  TcpClient client(m_port);
  client.Send(Status(1));
  daltwire::Reply reply;
  ASSERT_TRUE(client.ReadReply(reply));
  m_tcp->Stop();
  m_udp->Stop();
  EXPECT_TRUE(client.Closed()) << "a served connection is stopped too";
  EXPECT_TRUE(kxtest::WaitFor([&] { return !m_tcp->GetRunning() && !m_udp->GetRunning(); }, kWaitMs));
  m_udp.reset();
  m_tcp.reset();
  int on = 1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Address(INADDR_ANY, m_port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Partner A's lookups each wait 2 s on the name server; partner B's need
// no outside answer. With one loop and one receiver, B is answered within
// kBesideMs meanwhile, and A's replies come in A's order. A decision here
// takes well under a millisecond, and a reply that waited on A would take 2 s;
// the bound is the worst of about a hundred of B's lookups in a sanitizer
// build among other tests, where one can stall for a few hundred
// milliseconds (road_bench's BM_RoadBesideSlowPeer shows the real figures).
class DALTServersBesideSlowPeerTest : public DALTServersTest {
 protected:
  static constexpr int kSlowMs = 2000;
  static constexpr double kBesideMs = 500;

  void SetUp() override {
    DALTServersTest::SetUp();
    m_peers = std::make_unique<DecisionPeers>();
    m_peers->dns.SetYourself();
  }
  void TearDown() override {
    DALTServersTest::TearDown();  // the servers go before the agents
    m_peers.reset();
  }
  kxnettest::ScopedResolver& Names() { return m_peers->names; }
  void StartOneThreadEach(const kxtest::IniEntries& more = {},
                          KxSmartProxy<KxDirectoryServiceCacheBase>* directory = nullptr) {
    kxtest::IniEntries entries = {{"MinDALTConnections", "1"}};
    entries.insert(entries.end(), more.begin(), more.end());
    Start(entries, directory);
    KxQRMSvrIniParameters::setDNSLookup(2);  // only lookups without a destination ask
  }
  // Ends both servers now: before the peers a test made itself go.
  void StopServers() {
    m_tcp.reset();
    m_udp.reset();
  }
  // A type-131 lookup: `host` is resolved when `destination` is 0.0.0.0;
  // `user` is qualified by the directory.
  static std::string Lookup(std::uint32_t id, const std::string& host, const std::string& destination,
                            const std::string& user = std::string()) {
    WireMessage m(131, 0x0401, id);
    m.U16(0).U16(0).Ipv4("10.1.2.3").Ipv4(destination).Text("http://" + host + "/");
    if (user.empty()) m.U16(0);
    else m.Text(user);
    return m.Bytes();
  }
  static double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // B's lookups from `fast`, one at a time, until `slowDone` (and at least
  // five); `read` takes one reply. The slowest answer's time, or a large
  // figure when one failed.
  // `status`: B asks for the server status (type 128) instead, which no
  // outside peer decides.
  template <class Client, class Read>
  static double WorstBeside(Client& fast, Read read, const std::atomic<bool>& slowDone, bool status = false) {
    double worst = 0;
    int done = 0;
    for (std::uint32_t id = 100; !slowDone || done < 5; ++id, ++done) {
      const auto start = std::chrono::steady_clock::now();
      fast.Send(status ? Status(id) : Lookup(id, "b.test", "10.0.0.9"));
      daltwire::Reply reply;
      if (!read(fast, reply) || reply.id != id || reply.command != (status ? 128 : 131)) return 1e9;
      worst = std::max(worst, MsSince(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return worst;
  }

  std::unique_ptr<DecisionPeers> m_peers;
};

TEST_F(DALTServersBesideSlowPeerTest, TcpPartnerIsAnsweredWhileAnotherWaitsOnTheNameServer) {
  Names().SetAnswerDelay(std::chrono::milliseconds(kSlowMs));
  StartOneThreadEach();
  TcpClient slow(m_port);
  TcpClient fast(m_port);
  // Three pipelined: a slow one, one that needs no answer, a slow one.
  const auto start = std::chrono::steady_clock::now();
  slow.Send(Lookup(1, "a1.test", "0.0.0.0") + Lookup(2, "a2.test", "10.0.0.9") + Lookup(3, "a3.test", "0.0.0.0"));
  std::atomic<bool> slowDone{false};
  std::vector<std::uint32_t> order;
  std::thread reader([&] {
    daltwire::Reply reply;
    while (order.size() < 3 && slow.ReadReply(reply, kHangGuardMs)) order.push_back(reply.id);
    slowDone = true;
  });
  const double worst =
      WorstBeside(fast, [](TcpClient& c, daltwire::Reply& reply) { return c.ReadReply(reply); }, slowDone);
  reader.join();
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3})) << "A's replies keep A's order";
  EXPECT_GE(MsSince(start), 2 * kSlowMs - 100) << "both of A's lookups waited";
  EXPECT_LT(worst, kBesideMs) << "B waited on A's name server";
  EXPECT_EQ(Names().Lookups("a1.test") + Names().Lookups("a3.test"), 2u);
}

TEST_F(DALTServersBesideSlowPeerTest, UdpPartnerIsAnsweredWhileAnotherWaitsOnTheNameServer) {
  Names().SetAnswerDelay(std::chrono::milliseconds(kSlowMs));
  StartOneThreadEach();
  UdpClient slow(m_port);
  UdpClient fast(m_port);
  slow.Send(Lookup(1, "u1.test", "0.0.0.0"));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> slowDone{false};
  std::uint32_t slowId = 0;
  std::thread reader([&] {
    daltwire::Reply reply;
    if (slow.Receive(reply, kHangGuardMs)) slowId = reply.id;
    slowDone = true;
  });
  const double worst =
      WorstBeside(fast, [](UdpClient& c, daltwire::Reply& reply) { return c.Receive(reply); }, slowDone);
  reader.join();
  EXPECT_EQ(slowId, 1u) << "the waiting worker answers the sender";
  EXPECT_GE(MsSince(start), kSlowMs - 100);
  EXPECT_LT(worst, kBesideMs) << "B waited on A's name server";
}

TEST_F(DALTServersBesideSlowPeerTest, FullWaitingWorkersDecideWithoutTheNameServer) {
  // One waiting worker, busy, and one request queued: the third is decided
  // on the receiver at once, with the partner's own destination.
  kxtest::LogCapture log("FilteringService.DALT");
  StartOneThreadEach({{"MaxDALTConnections", "1"}});
  for (const char* name : {"full1.test", "full2.test"}) Names().Hold(name);
  struct Release {
    kxnettest::ScopedResolver& names;
    ~Release() {
      names.Release("full1.test");
      names.Release("full2.test");
    }
  } release{Names()};
  UdpClient slow(m_port);
  slow.Send(Lookup(1, "full1.test", "0.0.0.0"));
  ASSERT_TRUE(Names().WaitForWaiting("full1.test", 1));
  slow.Send(Lookup(2, "full2.test", "0.0.0.0"));
  slow.Send(Lookup(3, "full3.test", "0.0.0.0"));
  daltwire::Reply reply;
  ASSERT_TRUE(slow.Receive(reply));
  EXPECT_EQ(reply.id, 3u) << "the refused one is answered while the others wait";
  EXPECT_TRUE(kxtest::WaitFor([&] { return log.Has(kstr::diag::LV_ERROR, "DALT waiting workers full"); }, kWaitMs));
  EXPECT_EQ(Names().Lookups("full3.test"), 0u) << "the name server was not asked for it";
  EXPECT_EQ(Names().Lookups("full2.test"), 0u) << "queued behind the busy worker";
  Names().Release("full1.test");
  Names().Release("full2.test");
  std::vector<std::uint32_t> rest;
  for (int i = 0; i < 2 && slow.Receive(reply, kHangGuardMs); ++i) rest.push_back(reply.id);
  EXPECT_EQ(rest, (std::vector<std::uint32_t>{1, 2}));
}

// Runs `run` when it goes.
struct Finally {
  std::function<void()> run;
  ~Finally() { run(); }
};

// The directory as the slow peer: A's user names are qualified only after
// kSlowMs. The qualification is made on a waiting worker, never on the loop
// or the receiver, with no error logged for the hand-off.
TEST_F(DALTServersBesideSlowPeerTest, PartnersAreAnsweredWhileAnotherWaitsOnTheDirectory) {
  kxtest::LogCapture log("FilteringService.DALT");
  kxtest::SlowDirectory directory{std::chrono::milliseconds(kSlowMs)};
  directory.Set(L"slow-a", {}, true);
  kxtest::FakeService<KxDirectoryServiceCacheBase> service(&directory);
  KxSmartProxy<KxDirectoryServiceCacheBase> proxy;
  const Finally stopFirst{[this] { StopServers(); }};
  StartOneThreadEach({}, &proxy);
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> slowDone{false};
    std::uint32_t slowId = 0;
    double worst = 0;
    const auto exchange = [&](auto& slow, auto& fast, auto read) {
      slow.Send(Lookup(1, "a.test", "10.0.0.9", "slow-a"));
      std::thread reader([&] {
        daltwire::Reply reply;
        if (read(slow, reply, kHangGuardMs)) slowId = reply.id;
        slowDone = true;
      });
      worst = WorstBeside(fast, [&](auto& c, daltwire::Reply& reply) { return read(c, reply, kWaitMs); }, slowDone);
      reader.join();
    };
    if (tcp) {
      TcpClient slow(m_port), fast(m_port);
      exchange(slow, fast, [](TcpClient& c, daltwire::Reply& reply, int ms) { return c.ReadReply(reply, ms); });
    } else {
      UdpClient slow(m_port), fast(m_port);
      exchange(slow, fast, [](UdpClient& c, daltwire::Reply& reply, int ms) { return c.Receive(reply, ms); });
    }
    EXPECT_EQ(slowId, 1u) << "A is answered once the directory answers";
    EXPECT_GE(MsSince(start), kSlowMs - 100) << "A's name was qualified by the slow directory";
    EXPECT_LT(worst, kBesideMs) << "B waited on A's directory";
  }
  EXPECT_FALSE(log.Has(kstr::diag::LV_ERROR, "")) << "a hand-off is no failure";
}

// The categorisation engine as the slow peer: while it runs every URL
// decision asks it, so B asks for the server status meanwhile. Slow: it
// answers after kSlowMs; stopped: it never answers, and A's lookups are
// decided without its categories at CatEngineConnectionTimeout. A's replies
// keep A's order.
TEST_F(DALTServersBesideSlowPeerTest, PartnersAreAnsweredWhileTheEngineIsSlowOrStopped) {
  constexpr int kEngineTimeoutMs = kSlowMs + 1000;
  std::mutex releaseLock;
  std::condition_variable released;
  bool release = false;
  const auto answer = [&](std::string_view request, bool&) {
    std::unique_lock<std::mutex> lock(releaseLock);
    released.wait_for(lock, std::chrono::milliseconds(kSlowMs), [&] { return release; });
    // Numbered as the request it answers.
    return std::string(request.substr(0, request.find("\r\n"))) + "\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n";
  };
  struct Case {
    const char* name;
    bool stopped;
  };
  for (const Case& c : {Case{"slow", false}, Case{"stopped", true}}) {
    SCOPED_TRACE(c.name);
    auto engine = c.stopped ? std::make_unique<kxtest::LoopbackServer>(kxtest::LoopbackServer::Mode::kSilent,
                                                                       kxtest::LoopbackServer::LineRequestEnd,
                                                                       "127.0.0.2")
                            : std::make_unique<kxtest::LoopbackServer>(answer, kxtest::LoopbackServer::LineRequestEnd,
                                                                       "127.0.0.2");
    kxenginetest::RuleDeskServers servers;
    StartOneThreadEach({{"RuleDeskIp", "127.0.0.2"},
                        {"RuleDeskPort", std::to_string(engine->port())},
                        {"CatEngineConnectionTimeout", std::to_string(kEngineTimeoutMs)}});
    KxCatEngineAgent agent;
    agent.init();
    kxtest::ScopedSingleton<KxCatEngineAgent> engineSlot(&agent);
    // A decision stops at the engine's question (on the loop) and goes on
    // there with the answer: what it did before the question is not done
    // again.
    std::atomic<int> entered{0}, decided{0};
    m_peers->policy.m_beforeDecision = [&](const KxUrl& url, const KxInetAddress& source) {
      ++entered;
      std::vector<cKXCategory> categories;
      agent.CatEngineLookup(url, source, categories);
      ++decided;
    };
    const Finally restore{[this] {
      StopServers();  // before the agent and the engine go
      m_peers->policy.m_beforeDecision = nullptr;
    }};
    TcpClient slow(m_port), fast(m_port);
    const auto start = std::chrono::steady_clock::now();
    slow.Send(Lookup(1, "e1.test", "10.0.0.9") + Lookup(2, "e2.test", "10.0.0.9"));
    std::atomic<bool> slowDone{false};
    std::vector<std::uint32_t> order;
    std::thread reader([&] {
      daltwire::Reply reply;
      while (order.size() < 2 && slow.ReadReply(reply, kHangGuardMs)) order.push_back(reply.id);
      slowDone = true;
    });
    const double worst = WorstBeside(
        fast, [](TcpClient& c, daltwire::Reply& reply) { return c.ReadReply(reply); }, slowDone, true);
    reader.join();
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2})) << "A's replies keep A's order";
    EXPECT_GE(MsSince(start), 2 * kSlowMs - 100) << "both of A's lookups waited on the engine";
    EXPECT_LT(worst, kBesideMs) << "B waited on the engine";
    EXPECT_EQ(decided.load(), 2) << "each lookup decided once";
    EXPECT_EQ(entered.load(), 2) << "each lookup's decision run once up to the engine's question";
    EXPECT_EQ(StageCount(TcpReport(), slow.fd(), 13), 2) << "A's requests read once each in its statistics";
    size_t asked = 0;
    for (const std::string& bytes : engine->Received()) {
      for (size_t at = bytes.find("\r\nLKUP\r\n"); at != std::string::npos; at = bytes.find("\r\nLKUP\r\n", at + 1)) {
        ++asked;
      }
    }
    EXPECT_EQ(asked, 2u) << "the engine asked once a lookup";
    {
      std::lock_guard<std::mutex> lock(releaseLock);
      release = true;
    }
    released.notify_all();
  }
}

// No decision runs on a stack whose guard page cannot be set: the loop
// decides as without stacks, once up to the engine's question and again
// with its answer, and says once why.
TEST_F(DALTServersBesideSlowPeerTest, ADecisionGoesWithoutAStackWhoseGuardCannotBeSet) {
  kxtest::LogCapture log("FilteringService.DALT");
  kxtest::LoopbackServer engine([](std::string_view request, bool&) {
    return std::string(request.substr(0, request.find("\r\n"))) + "\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n";
  }, kxtest::LoopbackServer::LineRequestEnd, "127.0.0.2");
  kxenginetest::RuleDeskServers servers;
  StartOneThreadEach({{"RuleDeskIp", "127.0.0.2"}, {"RuleDeskPort", std::to_string(engine.port())}});
  KxCatEngineAgent agent;
  agent.init();
  kxtest::ScopedSingleton<KxCatEngineAgent> engineSlot(&agent);
  KxFiber::FailGuardPageForTests(ENOMEM);
  std::atomic<int> entered{0}, decided{0};
  m_peers->policy.m_beforeDecision = [&](const KxUrl& url, const KxInetAddress& source) {
    ++entered;
    std::vector<cKXCategory> categories;
    agent.CatEngineLookup(url, source, categories);
    ++decided;
  };
  const Finally restore{[this] {
    StopServers();
    m_peers->policy.m_beforeDecision = nullptr;
    KxFiber::FailGuardPageForTests(0);
  }};
  TcpClient client(m_port);
  for (std::uint32_t id = 1; id <= 2; ++id) {
    client.Send(Lookup(id, "e" + std::to_string(id) + ".test", "10.0.0.9"));
    daltwire::Reply reply;
    ASSERT_TRUE(client.ReadReply(reply, kWaitMs));
    EXPECT_EQ(reply.id, id);
    EXPECT_EQ(reply.command, 131);
  }
  EXPECT_EQ(decided.load(), 2);
  EXPECT_EQ(entered.load(), 4) << "each decided again after the answer, not stopped on a stack";
  EXPECT_EQ(StageCount(TcpReport(), client.fd(), 13), 2) << "each request read once in its statistics";
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "guard page"));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("guard page") != std::string::npos; }),
            1)
      << "said once";
}

// Servers stopped while a decision waits for an engine that does not
// answer: the stop does not wait for the engine's time-out, and the
// decision ends there without its answer (its stack unwound: nothing
// leaks), deciding nothing.
TEST_F(DALTServersBesideSlowPeerTest, AStopEndsADecisionThatWaitsForTheEngine) {
  kxtest::LoopbackServer engine(kxtest::LoopbackServer::Mode::kSilent, kxtest::LoopbackServer::LineRequestEnd,
                                "127.0.0.2");
  kxenginetest::RuleDeskServers servers;
  StartOneThreadEach({{"RuleDeskIp", "127.0.0.2"},
                      {"RuleDeskPort", std::to_string(engine.port())},
                      {"CatEngineConnectionTimeout", "600000"}});
  KxCatEngineAgent agent;
  agent.init();
  kxtest::ScopedSingleton<KxCatEngineAgent> engineSlot(&agent);
  std::atomic<int> decided{0};
  m_peers->policy.m_beforeDecision = [&](const KxUrl& url, const KxInetAddress& source) {
    std::vector<cKXCategory> categories;
    agent.CatEngineLookup(url, source, categories);
    ++decided;
  };
  const Finally restore{[this] { m_peers->policy.m_beforeDecision = nullptr; }};
  TcpClient slow(m_port);
  slow.Send(Lookup(1, "e1.test", "10.0.0.9"));
  ASSERT_TRUE(kxtest::WaitFor(
      [&] {
        const std::vector<std::string> received = engine.Received();
        return !received.empty() && received[0].find("\r\nLKUP\r\n") != std::string::npos;
      },
      kWaitMs))
      << "the engine is asked";
  const auto start = std::chrono::steady_clock::now();
  StopServers();
  EXPECT_LT(MsSince(start), kWaitMs) << "the stop waited for the engine";
  EXPECT_EQ(decided.load(), 0) << "a decision ended without its answer decides nothing";
  daltwire::Reply reply;
  EXPECT_FALSE(slow.ReadReply(reply, 100)) << "nothing is answered for it";
}

}  // namespace
