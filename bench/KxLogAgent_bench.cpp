// What a producer pays for KxLogAgent::log while the log server cannot be
// reached (the usage monitor, unconfigured, neither): one copy and a short
// critical section, at 1, 8 and 32 producer threads. The counters show that
// the queues stay bounded (agent at most 2,049, logger threads 2,048).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "FakeLogServer.h"
#include "FakeService.h"
#include "KxDisposition.h"
#include "KxDynamicLogRequest.h"
#include "KxLogAgent.h"
#include "KxLogDestinationKit.h"
#include "KxLoggerThread.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTransIdServiceBase.h"

namespace {

struct World {
  World() {
    KxQRMSvrIniParameters::setUseLoginID(false);
    logging.Set("127.0.0.1", refusing.port());
    usage.Set("127.0.0.1", refusing.port());
    agent = std::make_unique<KxLogAgent>();
    agent->setYourself();
    agent->init();
  }
  ~World() {
    agent->shutdown();
    agent.reset();
  }
  kxtest::FakeLogServer refusing{kxtest::FakeLogServer::Mode::kRefuse};
  kxtest::ScriptedLoggingConfig logging;
  kxtest::ScriptedUsageMonitorConfig usage;
  kxtest::FakeService<KxLoggingConfigBase> loggingService{&logging};
  kxtest::FakeService<KxUsageMonitorConfigBase> usageService{&usage};
  kxtest::NobodyKnownTransId users;
  kxtest::FakeService<KxTransIdServiceBase> usersService{&users};
  std::unique_ptr<KxLogAgent> agent;
};

World* g_world = nullptr;  // shared by every run and thread; main deletes it

World& TheWorld() {
  static std::once_flag once;
  std::call_once(once, [] { g_world = new World(); });
  return *g_world;
}

void BM_LogProducer(benchmark::State& state) {
  KxLogAgent& agent = *TheWorld().agent;
  KxDynamicLogRequest request;
  request.setUrl("http://www.example.com/some/path?query=1");
  request.setCategory(153);
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(KxDisposition::CATEGORY_NOT_BLOCKED));
  request.setUsername("LDAP://srv/cn=Jane Doe");
  std::size_t maxQueued = 0;
  for (auto _ : state) {
    agent.log(request);
    if ((state.iterations() & 1023) == 0) maxQueued = std::max(maxQueued, agent.QueuedRequests());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["agentQueueMax"] = static_cast<double>(std::max(maxQueued, agent.QueuedRequests()));
    state.counters["loggerQueue"] = static_cast<double>(agent.GetLogServerLogger()->QueuedRequests());
  }
}
BENCHMARK(BM_LogProducer)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The agent's threads must stop before the process's statics go.
  delete g_world;
  return 0;
}
