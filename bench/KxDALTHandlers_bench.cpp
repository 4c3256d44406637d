// The integration message handlers on the in-memory dispatcher: an HTTP
// lookup and log (163), the category list (133), a protocol lookup (160) and
// the dynamic lookups (169, 172 with LOG, 181 with a cloud-application
// record) each against agents that answer at once, so the figure is the
// handler's own reading, replying and logging hand-over; and a log message
// (164) into the real log agent while the log server refuses connections.
// Time and allocations per request ("allocs_per_request", a counting
// operator new).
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
#include "FakeLogServer.h"
#include "FakeService.h"
#include "KxDALTHandlerKit.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxLogDestinationKit.h"
#include "KxPolicyAgentKit.h"
#include "KxTransIdServiceBase.h"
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
  // Overrides the single-request overload; the using-declaration above keeps the base's other log
  // overloads visible, which this override would otherwise hide.
  void log(const KxLogRequest& request) override {
    KxLogRequest copy(request);
    // Keeps the optimiser from dropping the unused copy, whose cost belongs in the figure.
    benchmark::DoNotOptimize(copy);
  }
};

// Builds an IPv4 address in its 16-byte IPv6-mapped form: ten zero bytes, two 0xff bytes, then the
// four address bytes. Bytes 13 and 14 stay zero, so Address16(40) is ::ffff:10.0.0.40.
std::string Address16(std::uint8_t last) {
  std::string bytes(16, '\0');
  bytes[10] = bytes[11] = '\xff';
  bytes[12] = 10;
  bytes[15] = static_cast<char>(last);
  return bytes;
}

// Appends a 16-bit byte count and then the text itself. The cast keeps the low 16 bits alone, so a
// text must not exceed 65535 bytes or the count no longer matches what follows.
daltwire::Message& Plain(daltwire::Message& m, const std::string& text) {
  return m.U16(static_cast<std::uint16_t>(text.size())).Raw(text);
}

const char kBenchUrl[] = "http://www.example-bench-site.test/catalogue/items/index.html?category=tools&page=12";
const char kBenchHeaders[] =
    "Host: www.example-bench-site.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
    "Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\n\r\n";

// Builds the body of 169, 172 or 181. Type 169 has a layout of its own with 4-byte addresses; 172
// and 181 share the code below it, where 181 adds a byte, a second URL and a trailing record. The
// calls append in wire order, so moving one changes the message.
std::string DynamicRequest(int type) {
  if (type == 169) {
    return daltwire::Message(169, 0x0401, 1)
        .U16(0).I16(0).Ipv4("10.20.30.40").Ipv4("192.0.2.10").U32(1)
        .Text("GET").Text("HTTP/1.1").Text(kBenchUrl).U16(80).Text("").Text(kBenchHeaders)
        .U16(2).U16(66).U16(67)
        .Bytes();
  }
  daltwire::Message m(static_cast<std::uint16_t>(type), 0x0401, 1);
  m.U16(0).U32(1);
  if (type == 181) m.U8(1);
  m.I16(0).Raw(Address16(40)).Raw(Address16(10));
  Plain(m, "GET");
  Plain(m, "HTTP/1.1");
  Plain(m, kBenchUrl);
  if (type == 181) Plain(m, "http://www.example-bench-site.test/");
  m.U16(80);
  Plain(m, "");
  Plain(m, kBenchHeaders);
  m.U16(2).U16(7).U16(8).U16(2).U16(66).U16(67);
  if (type == 181) {
    KxExtendedCloudApplicationLog app(42, "Bench Drive", 2, 3, "Storage");
    // Encode runs before GetTheData, so that the bytes measured and appended below are the encoded
    // record.
    app.Encode();
    const std::string& data = app.GetTheData();
    // The length written is the data's size plus 4, the size of the two 16-bit fields that stand
    // before the data: 50 bytes of data give a length of 54.
    m.U16(8).U16(static_cast<std::uint16_t>(data.size() + 4)).Raw(data);
  }
  return m.Bytes();
}

// Chooses the message for a type. A type without a case gets the 160 message, so a new benchmark
// argument needs its own case here; otherwise it would time a 160 under another type's label.
std::string Request(int type) {
  switch (type) {
    case 169:
    case 172:
    case 181:
      return DynamicRequest(type);
    case 164:
      return daltwire::Message(164, 0x0401, 1)
          .I32(1700000000).Ipv4("10.20.30.40").Ipv4("192.0.2.10").I16(0).I16(0).I16(1026).U16(66).U16(80)
          .I16(1).I16(6).I16(0).I32(1000).I32(20000).I32(2)
          .Text(kBenchUrl).Text("bench-user").Text("")
          .Bytes();
    case 163:
      return daltwire::Message(163, 0x0401, 1)
          .U32(0).Ipv4("10.20.30.40").Ipv4("192.0.2.10").U32(1)
          .Text("GET").Text("HTTP/1.1").Text(kBenchUrl).Text("").Text(kBenchHeaders)
          .Bytes();
    case 133:
      return daltwire::Message(133, 0x0401, 1).Bytes();
    default:
      return daltwire::Message(160, 0x0401, 1)
          .U32(0).U32(0).U16(6).U16(5222).Ipv4("10.20.30.40").Ipv4("192.0.2.10").U16(7)
          .Bytes();
  }
}

// Serves `type`'s request once per iteration through one dispatcher.
void RunRequests(benchmark::State& state, int type) {
  // Built once, outside the timed loop, so that composing the message costs nothing in the
  // figures.
  const std::string request = Request(type);
  KxDALTRequestHandler handler(nullptr);
  // Handler and connection live across all iterations, so whatever they keep from one request is
  // there for the next, and their construction is not measured.
  KxDALTConnection connection;
  std::string data;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Gives each iteration the same bytes, whatever the previous one did to the string. This copy,
    // the stream set-up and the length read are inside the measured time but before the allocation
    // count starts.
    data = request;
    KxStringDevice device(data);
    KxBStream stream(device);
    unsigned char word[2];
    // The length word is taken off the stream here because handleRequest expects it as an
    // argument, with the stream standing just behind it.
    if (!stream.ReadExactly(reinterpret_cast<char*>(word), 2)) state.SkipWithError("no length");
    const std::uint64_t before = kxbench::Allocations();
    // The length is big-endian: the bytes 0x01 and 0x2c give 1 * 256 + 44 = 300.
    if (!handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 0x0a000001,
                               &connection)) {
      state.SkipWithError("request failed");
    }
    // Adds the difference across the handler call, so allocations made by the loop's own set-up
    // are left out.
    allocations += kxbench::Allocations() - before;
  }
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetLabel("type " + std::to_string(type));
}

void BM_DaltHandler(benchmark::State& state) {
  // The static's initialiser runs once per process, however often the function is entered.
  static bool quiet = [] {
    kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
    KxQRMSvrIniParameters::setDNSLookup(0);
    return true;
  }();
  (void)quiet;
  kxtest::NoOpLookupAgent policy;
  // The slot holds a plain pointer to a local, so the agent must stay alive until the slot is
  // cleared below.
  KxPolicyAgent::Slot() = &policy;
  NoOpLogAgent logAgent;
  KxLogAgent::Slot() = &logAgent;
  KxCategoryAgent categories;
  KxCategoryAgent::Slot() = &categories;

  kxtest::KitRoleAgent roles;
  KxRoleAgent::Slot() = &roles;
  RunRequests(state, static_cast<int>(state.range(0)));
  // Cleared before the locals go out of scope; a slot left set would point at a destroyed agent
  // when the next benchmark runs.
  KxRoleAgent::Slot() = nullptr;
  KxCategoryAgent::Slot() = nullptr;
  KxLogAgent::Slot() = nullptr;
  KxPolicyAgent::Slot() = nullptr;
}
// Type 164 is absent because BM_DaltLogEx runs it with the real log agent.
BENCHMARK(BM_DaltHandler)->Arg(163)->Arg(133)->Arg(160)->Arg(169)->Arg(172)->Arg(181);

// A 164 through the real log agent; the log server and usage monitor
// refuse every connection, so the agent's queues stay at their bounds.
void BM_DaltLogEx(benchmark::State& state) {
  kxtest::FakeLogServer refusing{kxtest::FakeLogServer::Mode::kRefuse};
  kxtest::ScriptedLoggingConfig logging;
  kxtest::ScriptedUsageMonitorConfig usage;
  // Both destinations use the one refusing port, so neither the log server nor the usage monitor
  // is ever reached.
  logging.Set("127.0.0.1", refusing.port());
  usage.Set("127.0.0.1", refusing.port());
  kxtest::FakeService<KxLoggingConfigBase> loggingService{&logging};
  kxtest::FakeService<KxUsageMonitorConfigBase> usageService{&usage};
  kxtest::NobodyKnownTransId users;
  kxtest::FakeService<KxTransIdServiceBase> usersService{&users};
  kxtest::NoOpLookupAgent policy;
  KxPolicyAgent::Slot() = &policy;
  KxQRMSvrIniParameters::setUseLoginID(false);
  {
    // The agent has a block of its own, so it is shut down and destroyed while the configurations,
    // the services and the policy agent declared outside still exist.
    KxLogAgent agent;
    agent.setYourself();
    // Runs after the fake services and both destinations are set up, so the agent starts with its
    // whole surroundings in place.
    agent.init();
    RunRequests(state, 164);
    agent.shutdown();
  }
  KxPolicyAgent::Slot() = nullptr;
}
BENCHMARK(BM_DaltLogEx);

}  // namespace

BENCHMARK_MAIN();
