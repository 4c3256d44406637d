// A bounded load run on loopback: many TCP clients and a UDP client at once
// against the echo servers; every request must get its reply, and both
// servers must stop afterwards, woken rather than timed out.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEcho.h"
#include "ResetPlatform.h"

namespace {

using kxnettest::Fd;

constexpr int kTcpClients = 64;
constexpr int kTcpRequests = 40;
constexpr int kUdpRounds = 100;
constexpr int kUdpWindow = 16;
constexpr int kStopTimeoutMs = 120000;

// One TCP client: requests of growing size, each echoed whole.
int RunTcpClient(uint16_t port, int id) {
  Fd fd = kxnettest::TcpClient(port);
  if (fd.Get() == -1) return 0;
  int good = 0;
  for (int i = 0; i < kTcpRequests; ++i) {
    std::string request = "c" + std::to_string(id) + "r" + std::to_string(i) + ":";
    request.append(static_cast<size_t>(16 + (id * 37 + i * 101) % 2000), static_cast<char>('a' + i % 26));
    if (!kxnettest::SendAll(fd.Get(), request)) break;
    if (kxnettest::RecvExact(fd.Get(), request.size()) != request) break;
    ++good;
  }
  return good;
}

// The UDP client: windows of datagrams in flight, every reply accounted for.
int RunUdpClient(uint16_t port) {
  Fd fd = kxnettest::UdpClient();
  int good = 0;
  for (int round = 0; round < kUdpRounds; ++round) {
    std::set<std::string> pending;
    for (int k = 0; k < kUdpWindow; ++k) {
      const std::string request = "u" + std::to_string(round) + "." + std::to_string(k);
      if (!kxnettest::SendDatagram(fd.Get(), port, request)) return good;
      pending.insert(request);
    }
    while (!pending.empty()) {
      bool ok = false;
      const std::string reply = kxnettest::RecvDatagram(fd.Get(), ok);
      if (!ok || pending.erase(reply) != 1) return good;
      ++good;
    }
  }
  return good;
}

TEST(ServerLoadTest, TcpAndUdpFloodsLoseNoReplyAndStopPromptly) {
  kxtest::ResetPlatform();
  // Stop time-outs far beyond any wake-up: a server that stops only because
  // its time-out ran out is still waiting afterwards, which its state shows,
  // however slow the machine.
  kxnettest::EchoTcpServer tcp(kTcpClients + 16, 8, kStopTimeoutMs);
  kxnettest::EchoUdpServer udp(4, kStopTimeoutMs);
  tcp.Start();
  udp.Start();

  std::vector<int> tcpGood(kTcpClients, 0);
  std::atomic<int> udpGood{0};
  std::vector<std::thread> clients;
  for (int id = 0; id < kTcpClients; ++id) {
    clients.emplace_back([&, id] { tcpGood[static_cast<size_t>(id)] = RunTcpClient(tcp.Port(), id); });
  }
  clients.emplace_back([&] { udpGood = RunUdpClient(udp.Port()); });
  for (std::thread& t : clients) t.join();

  for (int id = 0; id < kTcpClients; ++id) EXPECT_EQ(tcpGood[static_cast<size_t>(id)], kTcpRequests) << id;
  EXPECT_EQ(udpGood, kUdpRounds * kUdpWindow);
  EXPECT_EQ(tcp.Accepted(), static_cast<uint64_t>(kTcpClients));

  tcp.Stop();
  udp.Stop();
  EXPECT_STREQ(tcp.State(), "shutdown");
  EXPECT_STREQ(udp.State(), "shutdown");
  EXPECT_EQ(tcp.Registered(), 0u);
}

}  // namespace
