// Request/reply rates of the TCP and UDP servers on loopback, with N pool
// workers and N clients, each client waiting for every reply before the next
// request (64-byte messages to a trivial echo connection).

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;

// Starts an echo server on loopback, opens one socket per client before the timed loop, then times
// rounds in which each socket gets its own thread for 500 request/reply exchanges. The sockets
// outlive the rounds, so thread start and join are timed but connection setup is not. Failures
// from the client threads meet in one atomic, which is reported as a counter.
constexpr int kRequestsPerClient = 500;
const std::string kMessage(64, 'm');

void BM_TcpRequestReply(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  kxnettest::EchoTcpServer server(clients, clients);
  server.Start();
  std::vector<Fd> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(kxnettest::TcpClient(server.Port()));
  std::atomic<long> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const Fd& fd : connections) {
      // sock is a copy of the descriptor; connections stays the owner and must not be cleared
      // before the threads are joined.
      threads.emplace_back([&, sock = fd.Get()] {
        for (int i = 0; i < kRequestsPerClient; ++i) {
          if (!kxnettest::SendAll(sock, kMessage) ||
              kxnettest::RecvExact(sock, kMessage.size()).size() != kMessage.size()) {
            // A failed exchange ends this client's round, so it counts once however many requests
            // were left.
            ++failures;
            return;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * clients * kRequestsPerClient);
  state.counters["failures"] = static_cast<double>(failures);
  connections.clear();
  server.Stop();
}

void BM_UdpRequestReply(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // As many receivers as clients.
  kxnettest::EchoUdpServer server(clients);
  server.Start();
  const uint16_t port = server.Port();
  std::vector<Fd> sockets;
  for (int i = 0; i < clients; ++i) sockets.push_back(kxnettest::UdpClient());
  std::atomic<long> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const Fd& fd : sockets) {
      threads.emplace_back([&, sock = fd.Get()] {
        for (int i = 0; i < kRequestsPerClient; ++i) {
          bool ok = false;
          if (!kxnettest::SendDatagram(sock, port, kMessage) ||
              kxnettest::RecvDatagram(sock, ok, 1000).size() != kMessage.size()) {
            // Unlike the TCP client, this one carries on, so each lost or short reply counts
            // separately.
            ++failures;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * clients * kRequestsPerClient);
  state.counters["failures"] = static_cast<double>(failures);
  server.Stop();
}

// Wall time is needed because the requests run in spawned threads, whose CPU time the default
// main-thread measurement does not include.
BENCHMARK(BM_TcpRequestReply)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpRequestReply)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
