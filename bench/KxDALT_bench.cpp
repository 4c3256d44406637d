// The integration protocol's transport and dispatch ceiling.
//
// BM_DaltDispatch: the dispatcher on an in-memory stream, for a status
// request (type 128) and for a decision request (type 162); time and
// allocations per request ("allocs_per_request", a counting operator new).
// BM_DaltDecisions: decisions per second, p50 and p99 latency over UDP and
// TCP against the real servers on loopback with the default thread counts
// (MinDALTConnections receivers / event loops); every client has its own
// socket and waits for each reply. "server_cpu_us" is the CPU time per
// decision spent outside the client threads; "allocs" the allocations per
// decision of the whole process. The decision request
// has an HTTP lookup's size and shape; its handler reads the fields, asks
// the published policy agent (a stand-in that answers at once) and writes a
// reply of an HTTP lookup reply's size. The trace is on at 64 clients only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "DaltWire.h"
#include "KxBStream.h"
#include "KxDALTBody.h"
#include "KxDALTConnection.h"
#include "KxDALTRequestHandler.h"
#include "KxDALTTcpServer.h"
#include "KxDALTTrace.h"
#include "KxDALTUdpServer.h"
#include "KxDisposition.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "PortReservation.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxStringDevice.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "LogConfig.h"

namespace {

constexpr std::uint16_t kDecisionType = 162;

// Answers every lookup at once: the figure is the transport's and the
// dispatcher's, not a decision's.
class BenchPolicyAgent : public KxPolicyAgent {
 public:
  int lookup(KxUrl&, KxUser&, const KxInetAddress&, Method, KxDisposition& disp, bool&,
             const std::vector<unsigned short>&, const std::vector<unsigned short>&, const std::string&,
             KxDALTConnection*) override {
    disp.m_blockRequest = false;
    return LOOKUP_OK;
  }
};

std::string ReadLengthText(KxBStream& stream) {
  std::uint16_t length = 0;
  stream >> length;
  std::string text;
  stream.ReadString(text, length);
  return text;
}

// Reads an HTTP lookup's fields (URL, user, address, headers), decides and
// answers with a body of an HTTP lookup reply's size.
class BenchDecisionBody : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override {
    if (m_connection) m_connection->readUrlLookupRequest();
    const std::string url = ReadLengthText(stream);
    const std::string user = ReadLengthText(stream);
    std::uint32_t address = 0;
    stream >> address;
    const std::string headers = ReadLengthText(stream);
    KxUrl target(url);
    KxUser who{KxWString()};
    KxDisposition disp;
    bool logProtocol = false;
    KxPolicyAgent::itself()->lookup(target, who, KxInetAddress(address, 0), KxPolicyAgent::GET, disp, logProtocol,
                                    m_noCategories, m_noCodes, m_noReferer, m_connection);
    std::string reply(64, '\0');
    reply[1] = disp.m_blockRequest ? 1 : 0;
    return writeResponse(stream, header, reply, KxDALTHeader::DALT_NO_ERROR);
  }

 private:
  const std::vector<unsigned short> m_noCategories, m_noCodes;
  const std::string m_noReferer;
};

std::string DecisionRequest(std::uint32_t id) {
  return daltwire::Message(kDecisionType, 0x0200, id)
      .Text("http://www.example-bench-site.test/catalogue/items/index.html?category=tools&page=12")
      .Text("BENCH\\jsmith")
      .Ipv4("10.20.30.40")
      .Text(std::string("Host: www.example-bench-site.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                        "Gecko/20100101 Firefox/120.0\r\nAccept: text/html,application/xhtml+xml\r\n"
                        "Accept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
                        "Connection: keep-alive\r\nCookie: session=0123456789abcdef0123456789abcdef\r\n"
                        "Upgrade-Insecure-Requests: 1\r\n\r\n"))
      .Bytes();
}

// Once per process: quiet logs, the bench handler, a published agent.
void Prepare() {
  static bool done = [] {
    kstr::diag::LogConfig::Instance().SetLevel("", kstr::diag::LV_ERROR);
    KxDALTBodyFactory::SetTestMaker([](int type) -> std::unique_ptr<KxDALTBody> {
      return type == kDecisionType ? std::make_unique<BenchDecisionBody>() : nullptr;
    });
    static BenchPolicyAgent agent;
    agent.setYourself();
    return true;
  }();
  (void)done;
}

void BM_DaltDispatch(benchmark::State& state) {
  Prepare();
  const std::string request = state.range(0) == 0 ? daltwire::Message(128, 0x0200, 1).Bytes() : DecisionRequest(1);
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
    benchmark::DoNotOptimize(handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]),
                                                   0x0a000001, &connection));
    allocations += kxbench::Allocations() - before;
  }
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetLabel(state.range(0) == 0 ? "type 128" : "type 162");
}
BENCHMARK(BM_DaltDispatch)->Arg(0)->Arg(1);

// Both servers on a free port, made once.
struct Servers {
  kxtest::PortReservation reserved;  // the TCP server binds beside it
  std::uint16_t port = 0;
  std::unique_ptr<KxDALTTcpServer> tcp;
  std::unique_ptr<KxDALTUdpServer> udp;
};

Servers& TheServers() {
  static Servers* servers = [] {
    Prepare();
    auto* s = new Servers();
    s->port = s->reserved.Port();
    char dir[] = "/tmp/dalt_benchXXXXXX";
    if (::mkdtemp(dir) && ::chdir(dir) == 0) {
      std::ofstream("qrmserver.ini") << "[KestrionServer]\nPort=" << s->port << "\n";
      KxQRMSvrIniParameters params("qrmserver.ini");
      params.readIniFile();
    }
    s->tcp = std::make_unique<KxDALTTcpServer>(nullptr);
    s->tcp->Start();
    s->udp = std::make_unique<KxDALTUdpServer>(nullptr);
    s->udp->Start();
    return s;
  }();
  return *servers;
}

KxDALTTrace* Trace() {
  KxRegistrationManager::Entry entry;
  if (!KxRegistrationFactory::getRegistrationManager(0)->Find("DALT", entry)) return nullptr;
  return static_cast<KxDALTTrace*>(entry.trace);
}

double ProcessCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double ThreadCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One client: its own socket, `count` requests, each waiting for its reply.
// Adds the CPU time the client itself spent to `clientCpu`.
void Client(bool udp, std::uint16_t port, int count, std::vector<double>& latencies, std::atomic<int>& failures,
            std::atomic<double>& clientCpu) {
  const double cpuStart = ThreadCpuMicros();
  latencies.reserve(static_cast<size_t>(count));
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ++failures;
    ::close(fd);
    return;
  }
  const std::string request = DecisionRequest(7);
  char buffer[4096];
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ++failures;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    size_t got = 0;
    while (got < 12 + 64) {
      if (::poll(&p, 1, 1000) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (udp) break;
    }
    if (got < 12 + 64) {
      ++failures;  // a dropped datagram: counted, not retried
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  const double spent = ThreadCpuMicros() - cpuStart;
  double seen = clientCpu.load();
  while (!clientCpu.compare_exchange_weak(seen, seen + spent)) {
  }
}

void BM_DaltDecisions(benchmark::State& state) {
  const bool udp = state.range(0) == 0;
  const int clients = static_cast<int>(state.range(1));
  const int perClient = static_cast<int>(state.range(2));
  Servers& servers = TheServers();
  KxDALTTrace* trace = Trace();
  if (trace && clients == 64) trace->enableTrace();
  std::vector<double> all;
  std::atomic<int> failures{0};
  std::atomic<double> clientCpu{0};
  std::uint64_t answered = 0;
  const double cpuStart = ProcessCpuMicros();
  const std::uint64_t allocationsStart = kxbench::Allocations();
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back(Client, udp, servers.port, perClient, std::ref(latencies[static_cast<size_t>(c)]),
                           std::ref(failures), std::ref(clientCpu));
    }
    for (std::thread& t : threads) t.join();
    for (const auto& l : latencies) {
      answered += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
  }
  // The server's share: the process's CPU time less what the clients spent
  // on their own threads (thread start-up and the benchmark's own
  // bookkeeping stay in it). Allocations are the whole process's, clients'
  // included (a few per client).
  const double serverCpu = ProcessCpuMicros() - cpuStart - clientCpu.load();
  const double allocations = static_cast<double>(kxbench::Allocations() - allocationsStart);
  if (trace && clients == 64) trace->disableTrace();
  std::sort(all.begin(), all.end());
  const double decisions = std::max<double>(1, static_cast<double>(answered));
  state.counters["server_cpu_us"] = serverCpu / decisions;
  state.counters["allocs"] = allocations / decisions;
  state.counters["p50_us"] = all.empty() ? 0.0 : all[all.size() / 2];
  state.counters["decisions_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["failed"] = failures.load();
  state.SetLabel(std::string(udp ? "udp" : "tcp") + (clients == 64 ? " trace on" : ""));
}
BENCHMARK(BM_DaltDecisions)
    ->ArgsProduct({{0, 1}, {1, 4, 16, 64, 256}, {200}})
    ->ArgNames({"udp0_tcp1", "clients", "per_client"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
