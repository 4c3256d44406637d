// Round trips of the remote lookup clients over loopback: an engine LKUP
// against the simulated engine (on a pooled connection and on a new one) and
// a cloud-application lookup against a scripted HTTP peer.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CASBAgent.h"
#include "CatEngineSim.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineTestSupport.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "LoopbackServer.h"
#include "TempCwd.h"

namespace {

// These settings are static and outlive a benchmark, so whoever changes them calls
// restoreDefaults() when done; otherwise the next benchmark would start with a port whose server
// is gone.
typedef KxQRMSvrIniParameters P;

// The simulated engine answers "no category" (153), so the round trip needs
// no category tree.
struct Engine {
  // The simulator is built in the initialiser list because its port is needed for the settings,
  // and the settings must be made before the agent is created and initialised.
  Engine() : sim(kxpeers::CatEngineTable(), 0) {
    P::setRuleDeskPort(sim.port());
    P::setCatEngineConnectionTimeout(2000);
    agent = std::make_unique<KxCatEngineAgent>();
    agent->init();
  }
  // The agent goes first, while the simulator still runs and the settings still point to it. The
  // simulator and servers are destroyed after this body.
  ~Engine() {
    agent.reset();
    P::restoreDefaults();
  }
  void Lookup() {
    std::vector<cKXCategory> cats;
    agent->CatEngineLookup(url, address, cats);
    benchmark::DoNotOptimize(cats);
  }
  kxenginetest::RuleDeskServers servers;
  kxpeers::CatEngineSim sim;
  std::unique_ptr<KxCatEngineAgent> agent;
  const KxUrl url{"http://www.example.test/index.html"};
  const KxInetAddress address{std::string("10.1.2.3")};
};

// One Engine serves the whole run and nothing stops its servers between lookups, so a connection
// opened by an early lookup can be used again by later ones.
void BM_EngineLookupPooled(benchmark::State& state) {
  Engine engine;
  for (auto _ : state) engine.Lookup();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineLookupPooled)->Unit(benchmark::kMicrosecond);

void BM_EngineLookupNewConnection(benchmark::State& state) {
  Engine engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine.servers.StopAndStart();  // the idle connections close
    state.ResumeTiming();
    // With the idle connections closed, the timed part includes opening a connection as well as
    // the round trip. Comparing it with BM_EngineLookupPooled shows what the pool saves.
    engine.Lookup();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineLookupNewConnection)->Unit(benchmark::kMicrosecond);

void BM_CloudAppLookup(benchmark::State& state) {
  kxtest::TempCwd cwd;
  ::mkdir("svc", 0700);
  ::mkdir("cloudappagent", 0700);
  ::mkdir("cloudappagent/config", 0700);
  // svc and cloudappagent are siblings, and the configuration path below starts with "..", so it
  // resolves only from inside svc.
  if (::chdir("svc") != 0) {
    state.SkipWithError("chdir failed");
    return;
  }
  kxtest::WriteFile("../cloudappagent/config/caa-config.properties",
                    "http.guid=0123abcd-4567-89ef-0123-456789abcdef\n");
  kxtest::LoopbackServer peer(kxtest::LoopbackServer::Mode::kScripted, kxtest::LoopbackServer::HttpRequestEnd);
  P::setCASBServerPort(peer.port());
  P::setCASBServerTimeOut(2000);
  const std::string body =
      R"({"status": "success", "details": {}, "result": {"serviceId": 42, "name": "Files", "category": "Storage",)"
      R"( "appRiskNum": 3}})";
  // Content-Length is computed from the body, so the client can tell where the reply ends without
  // waiting for the connection to close.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // The inner block destroys the agent before the settings are restored and while the peer is
    // still running.
    CASBAgent agent;
    agent.init();
    for (auto _ : state) {
      // The peer works from a script, so each lookup needs its own reply queued beforehand. The
      // queueing is included in the measured time.
      peer.AddReply(reply);
      KxDisposition disp;
      benchmark::DoNotOptimize(agent.Lookup("http://files.example.test/a", "10.1.2.3", disp, false));
    }
  }
  P::restoreDefaults();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudAppLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
