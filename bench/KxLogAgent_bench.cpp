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
  std::unique_ptr<KxLogAgent> agent;
};

World& TheWorld() {
  static World* world = new World();  // shared by every run and thread
  return *world;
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

BENCHMARK_MAIN();
