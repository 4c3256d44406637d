// GetStatus round trips of the directory agent's remote proxy over the
// loopback TCP transport: two framework objects on hubs of their own, as two
// processes would be, each with its transport (one listening). Reports p50
// and p99 latency per call with 1 and 8 calling threads, and the proxy's
// response slots against the peak of pending calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortReservation.h"
#include "KxCommFrameworkFactory.h"
#include "KxDAServiceBase.h"
#include "KxDAServiceProxy.h"
#include "KxFileSystem.h"
#include "KxInProcessFramework.h"
#include "NullDAService.h"
#include "TempCwd.h"

namespace {

// Answers at once with a fixed figure, so a call's latency is that of the proxy and the transport.
class StatusService : public kxtest::NullDAService {
 public:
  KxErrorCode GetStatus(DASStatusData& s) override {
    s.usersProcessed = 1000;
    return 0;
  }
};

// Sets up both ends in an order that matters: files first, then the server and its service, then
// the client and its proxy. The bindings decide which framework the service and the proxy attach
// to.
struct Setup {
  Setup() {
    const uint16_t port = reserved.Port();
    // Names the same port that the server is given below. Both files are written before either
    // framework is created.
    kxtest::WriteFile("kestrion.ini", "[CommPorts]\nKestrionDAService=" + std::to_string(port) + "\n");
    KxFileSystem::WriteFileAtomically("kestrion.key", std::string(32, 'b'), 0600);
    // Each framework gets a hub of its own; on a shared hub the two would no longer stand for
    // separate processes.
    server = KxInProcessFramework::Create(KxCommHub::Create(), 4);
    // Closed before the port is set and opened again afterwards, so that the listening side comes
    // up with this port.
    server->Close();
    server->SetCommunicationPort(port);
    server->Open();
    client = KxInProcessFramework::Create(KxCommHub::Create(), 4);
    {
      // Bound to the server just while the service opens; the inner block ends before the client
      // is bound.
      KxCommFrameworkBinding bind(server);
      service.Open();
    }
    KxCommFrameworkBinding bind(client);
    proxy = std::make_unique<KxDAServiceProxy>();
  }
  ~Setup() {
    // Takes things down in reverse: the proxy while its client is still open, then the service
    // under the server's binding, as when it was opened, and the frameworks last.
    proxy.reset();
    {
      KxCommFrameworkBinding bind(server);
      service.Close();
    }
    client->Close();
    server->Close();
  }
  // Declared first, so the temporary directory is entered before the other members are built and
  // left after they are gone.
  kxtest::TempCwd cwd;
  kxtest::PortReservation reserved;  // the transport binds beside it
  std::shared_ptr<KxInProcessFramework> server, client;
  StatusService service;
  std::unique_ptr<KxDAServiceProxy> proxy;
};

void BM_RemoteGetStatus(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  Setup setup;
  std::vector<double> latencies;
  int failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(threads);
    // Each thread writes to its own elements, which are merged after the join, so no lock disturbs
    // the timing.
    std::vector<int> failed(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) {
          DASStatusData status;
          const auto start = std::chrono::steady_clock::now();
          // Adds 1 for any non-zero error code; a failed call's latency is still recorded.
          failed[t] += setup.proxy->GetStatus(status) != 0;
          perThread[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                     .count());
        }
      });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
      latencies.insert(latencies.end(), perThread[t].begin(), perThread[t].end());
      failures += failed[t];
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the sorted value at the truncated index: with 20 latencies, p50 is index 9 (0.5 * 19 =
  // 9.5) and p99 is index 18, the second longest.
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * (latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // Read while the proxy still lives; its Setup is new for each run, so earlier runs do not show
  // in these counters.
  state.counters["slots"] = static_cast<double>(setup.proxy->ResponseSlots());
  state.counters["peak_pending"] = static_cast<double>(setup.proxy->PeakPending());
  state.counters["failures"] = failures;
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}

BENCHMARK(BM_RemoteGetStatus)
    ->ArgNames({"threads", "calls"})
    ->Args({1, 20})
    ->Args({1, 2000})
    ->Args({8, 500})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
