// GetCurrentViewID through the remote datastore against the broker in a child
// process (console mode over libDbSqlite.so, loopback): one keep-alive
// connection per benchmark thread, so threads:N is N parallel connections.
// Reports requests per second, the p99 latency of a call and the connections
// the client held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ArbiterProcess.h"
#include "ClearPassword.h"
#include "RemoteDatastore.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"

namespace {

using namespace kstr::PolicyBroker::PolicyDB;

// StartBroker sets these three once, before any benchmark thread runs; the threads then share the
// one store and token.
std::unique_ptr<kxtest::ArbiterProcess> g_broker;
std::unique_ptr<RemoteDatastore> g_store;
AuthToken g_token;

// Returns false if the child does not start or its trust file cannot be exported; g_broker stays
// set, so main can still print its log.
bool StartBroker() {
  g_broker = std::make_unique<kxtest::ArbiterProcess>(ARBITER_PROGRAM, ARBITER_CATALOG, 0,
                                                      "adapter = DbSqlite\nserver = policy.db",
                                                      std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"});
  {
    // Adds the user straight to the database file; the block destroys this datastore before the
    // child process starts.
    SqlDatastore seed(std::make_unique<SqliteConnection>(g_broker->Directory() + "/policy.db"));
    seed.SetHashIterations(10);
    seed.AddUser("bench", kstr::MakePassword("bench"));
  }
  if (!g_broker->Start()) return false;
  const std::string trust = g_broker->Directory() + "/trust.pem";
  if (!g_broker->ExportTrustFile(trust)) return false;
  g_store = RemoteDatastore::Create("127.0.0.1", g_broker->Port(), trust);
  PropertyBag props;
  g_token = g_store->Logon("bench", kstr::MakePassword("bench"), props);
  return true;
}

// Each benchmark thread runs this whole function, so the samples and the maximum are its own and
// need no lock.
void BM_GetCurrentViewID(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::size_t connections = 0;  // the most seen open at once
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(g_store->GetCurrentViewID(g_token));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    connections = std::max(connections, g_store->OpenConnections());
  }
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(state.iterations());
  // With 200 samples the index is 198, with one it is 0, so it stays in range. The figure reported
  // is the mean of the threads' own p99 values, not a p99 over all calls.
  state.counters["p99_us"] = benchmark::Counter(micros.empty() ? 0 : micros[micros.size() * 99 / 100],
                                                benchmark::Counter::kAvgThreads);
  // Counters are summed over threads, then divided by their number: 8 threads that each saw 8 open
  // connections report 8, not 64.
  state.counters["connections"] = benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetCurrentViewID)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartBroker()) {
    std::fprintf(stderr, "remote_datastore_bench: the broker did not start:\n%s\n",
                 g_broker ? g_broker->Log().c_str() : "");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // The client goes first, while the child it talks to still exists.
  g_store.reset();
  g_broker.reset();
  benchmark::Shutdown();
  return 0;
}
