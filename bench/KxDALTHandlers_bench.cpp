// The integration message handlers on the in-memory dispatcher: an HTTP
// lookup and log (163), the category list (133) and a protocol lookup (160)
// each against agents that answer at once, so the figure is the handler's
// own reading, replying and logging hand-over. Time and allocations per
// request ("allocs_per_request", a counting operator new).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "DaltWire.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTRequestHandler.h"
#include "KxDisposition.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxDALTHandlerKit.h"
#include "KxProtocolResult.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "LogConfig.h"

namespace {

// Takes the request as the real agent's queue would (one copy), then drops it.
class NoOpLogAgent : public KxLogAgent {
 public:
  using KxLogAgent::log;
  void log(const KxLogRequest& request) override {
    KxLogRequest copy(request);
    benchmark::DoNotOptimize(copy);
  }
};

std::string Request(int type) {
  switch (type) {
    case 163:
      return daltwire::Message(163, 0x0401, 1)
          .U32(0).Ipv4("10.20.30.40").Ipv4("192.0.2.10").U32(1)
          .Text("GET").Text("HTTP/1.1")
          .Text("http://www.example-bench-site.test/catalogue/items/index.html?category=tools&page=12")
          .Text("")
          .Text("Host: www.example-bench-site.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                "Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\n\r\n")
          .Bytes();
    case 133:
      return daltwire::Message(133, 0x0401, 1).Bytes();
    default:
      return daltwire::Message(160, 0x0401, 1)
          .U32(0).U32(0).U16(6).U16(5222).Ipv4("10.20.30.40").Ipv4("192.0.2.10").U16(7)
          .Bytes();
  }
}

void BM_DaltHandler(benchmark::State& state) {
  static bool quiet = [] {
    kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
    KxQRMSvrIniParameters::setDNSLookup(0);
    return true;
  }();
  (void)quiet;
  kxtest::NoOpLookupAgent policy;
  KxPolicyAgent::Slot() = &policy;
  NoOpLogAgent logAgent;
  KxLogAgent::Slot() = &logAgent;
  KxCategoryAgent categories;
  KxCategoryAgent::Slot() = &categories;

  const int type = static_cast<int>(state.range(0));
  const std::string request = Request(type);
  KxDALTRequestHandler handler(nullptr);
  KxDALTConnection connection;
  std::string data;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    data = request;
    KxStringDevice device(data);
    KxBStream stream(device);
    unsigned char word[2];
    if (!stream.ReadExactly(reinterpret_cast<char*>(word), 2)) state.SkipWithError("no length");
    const std::uint64_t before = kxbench::Allocations();
    if (!handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 0x0a000001,
                               &connection)) {
      state.SkipWithError("request failed");
    }
    allocations += kxbench::Allocations() - before;
  }
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetLabel("type " + std::to_string(type));
  KxCategoryAgent::Slot() = nullptr;
  KxLogAgent::Slot() = nullptr;
  KxPolicyAgent::Slot() = nullptr;
}
BENCHMARK(BM_DaltHandler)->Arg(163)->Arg(133)->Arg(160);

}  // namespace

BENCHMARK_MAIN();
