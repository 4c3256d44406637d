// The whole road under load: partners' URL lookups (type 131) and HTTP
// lookups (types 163 and 169) to a running filtering service over UDP and
// TCP, at 1, 8, 64 and 256 clients, with logging on to a fake log server,
// and once with the protocol trace on. The service runs in this process,
// started the way SvcHost starts it, so the trace can be switched. Every run
// is bounded: a fixed count of lookups per client, each waiting at most two
// seconds for its reply. Reports lookups per second, the 50th- and
// 99th-percentile latency (the clients' mean), the lookups that got no reply
// or an error reply ("failed"), and for the service alone: CPU time per
// decision ("cpu_us": the process's CPU time less the client threads' own),
// heap allocations per decision ("allocs": the process's less the client
// threads' own) and the growth of the resident set over the run
// ("rss_growth_kb").
//
// Before the first row the block map is filled to its bound, as any load of
// more than 50,000 blocked lookups a minute leaves it: from then on a
// blocked lookup's entry replaces the oldest, and the rows show that steady
// state rather than the map's first filling.
//
// BM_RoadMux (and BM_RoadMuxKeywords, after BM_RoadKeywords): types 131
// and 163 over UDP and TCP at 64 and 256 partners, each partner a socket of
// its own, all served by one driver thread per client CPU (4 unpinned; see
// kxroad::LoadDriver) instead of a thread each: 64 partner threads on five
// CPUs add their own wait for a CPU to a reply's latency (p99 1.2 ms in
// BM_Road against 0.7 ms here, type 131 over UDP, one service CPU, polling
// partners). p50 and p99 are over every lookup of the row, not the mean of
// each thread's.
//
// BM_RoadFloor: the rows of BM_RoadMux for type 131 at 64 partners with an
// echo server in place of the service, its threads on the service's CPUs
// and making the system calls the service's transports make (FloorEcho): no
// decision between request and reply. Its figures are what loopback and the
// kernel cost a server on this machine; a BM_RoadMux row's "svc_cpu_us" less
// this row's is what the decision and its dispatch cost.
//
// BM_RoadKeywords: the rows of BM_Road for types 131 and 163 once the
// service's policy has the 500 keywords of the keyword benchmarks (in equal
// runs over its roles, none matching a benchmark URL) and both keyword
// switches on; registered last, as the keywords stay once added. The rows
// of BM_Road run with the policy's own (empty) keyword list.
//
// Pinning (for figures on a shared machine): with KX_ROAD_SERVICE_CPUS set
// (a CPU list such as "2" or "2,3" or "2-3") the service's threads run on
// those CPUs only, and the clients and the fake log servers on
// KX_ROAD_CLIENT_CPUS (default: the CPUs the program was started on, less
// the service's). Pinned, "svc_cpu_us" is the CPU time of the threads on the
// service's CPUs alone per decision (the simulated policy server is called
// on them, in process, and counts). KX_ROAD_LOOKUPS sets the lookups per
// client and row (default 200); KX_ROAD_INI adds server settings, one per
// line (say "MinDALTConnections=2").
//
// Partners on other machines (KX_ROAD_CLIENT_POLL=1): a client sleeping in
// recv on loopback is woken by the service's send, and the kernel charges
// that wake-up to the service's CPU (about 9 µs a decision on the VM this
// was measured on, most of the service's kernel time). With the variable
// set, each client looks at its socket without sleeping on it and yields
// its CPU in between, so a reply wakes no thread and "svc_cpu_us" comes
// close to what the service costs when its partners are elsewhere.
// Loopback still charges the service the receiving side of each reply (the
// client socket's softirq path runs inline in the service's send, about 8 %
// of the service's CPU, 1.3-1.5 µs a decision, in a profile of the 64-client
// type-131 UDP row); in turn the receiving side of each request runs in the
// client's send, on the client's CPU, where a network card would have the
// service's CPU pay it: the two roughly cancel. The service's wake-ups when
// its receivers run out of work stay in its figure. The clients' polling
// is bounded by their CPUs: with the clients on one CPU, decisions/s and
// latency measure the clients more than the service.
//
// BM_RoadSoak: the memory of a long run. 16 clients send type-163 lookups of
// 4,096 URLs from 4,096 source addresses (and, with users:1, 100,000 user
// names) until KX_SOAK_WARMUP lookups (default 200,000) have been answered,
// then KX_SOAK_REQUESTS more (default 1,000,000). Reports the resident set
// and the heap in use (what the allocator handed out and did not get back)
// after the warm-up and at the end, the resident set's growth in percent,
// and the allocations per lookup of the second phase; with KX_SOAK_INTERVAL
// set, both figures every that many lookups of the second phase on stderr,
// with the heap the allocator holds and the block map's size. With users:1
// every lookup is a new (address, user) pair until the per-pair caches reach
// their bound of 200,000 pairs: a warm-up under about 300,000 lookups counts
// that filling as growth; past it every lookup builds its pair's entries
// (the caches' miss path). KX_SOAK_USERS (default 100,000) sets the user
// names; with 4,096 each address keeps one user and the per-pair caches
// hit, as a user's own traffic does (the common path).
//
// The warm-up also lasts at least KX_SOAK_WARMUP_S seconds (default 200):
// the block map filled to its bound for BM_Road (50,001 entries, about
// 30 MB) empties to the soak's own rate of blocks (none: the soak's URLs are
// not blocked) only as those entries pass BlockMapTimeout (60 s) at a
// cleanup pass (once a minute, later on a busy CPU): 2-3 minutes after the
// fill (after 130 s, 10,825 entries were still there once). A shorter
// warm-up counts that drop, and what the allocator keeps of it, in the
// measured phase.
//
// BM_RoadBesideSlowDirectory: the type-163 TCP row of BM_RoadMux at 64
// partners (no user, so no directory answer is needed), with slow:1 while
// partners over UDP send lookups whose users' groups decide their role, from
// a directory that answers each after 2 s (kxtest::SlowDirectory, one query
// waiting at a time per slow partner); slow:0 is the same row without them.
// decisions/s of slow:1 over slow:0 is what slow directory answers cost the
// lookups that need none (over UDP the slow lookups hold receivers, not the
// TCP event loops). The group member and the fake directory stay once
// added: registered last.
// BM_RoadWithEngine: the row of BM_RoadMux for type 131 over TCP at 64
// partners with the categorisation engine running (the engine simulator,
// in this process on 127.0.0.1, on KX_ROAD_ENGINE_CPUS when set, else on the
// clients' CPUs): every URL decision then asks it, on every lookup; the
// loop asks without waiting (the round's lookups with its replies) and the
// decision, stopped at the question on a stack of its own, goes on once the
// answer came. Read beside BM_RoadMux 131/TCP/64 of the same run (the
// engine off).
// BM_RoadWithHungEngine: the same with the engine hung as a stopped process
// is (a socket that listens and never accepts: connects complete until its
// backlog is full, then time out; nothing is answered). A first pass, not
// timed, finds it down (its wall time is detect_pass_s: the service's
// CatEngineConnectionTimeout waits before the down declaration); the timed
// pass is the rate while it is declared down, to read against BM_RoadMux
// 131/TCP/64 (it is shorter than CatEngineRetryWaitTime, so no retry falls in
// it). Registered after BM_RoadWithEngine: the service's client stays
// declared down until that wait has passed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "CatEngineSim.h"
#include "FakeService.h"
#include "IClient.h"
#include "KxApplication.h"
#include "KxBenchKeywordSet.h"
#include "KxBlockMap.h"
#include "KxBrokerAgent.h"
#include "KxCatEngineAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxKeywordAgent.h"
#include "KxKeywordList.h"
#include "KxDALTTraceRegistry.h"
#include "KxLineTrace.h"
#include "KxSlowDirectoryKit.h"
#include "KxSocketBatch.h"
#include "LoadDriver.h"
#include "LoopbackEcho.h"
#include "Mutex.h"
#include "RoadService.h"
#include "ServiceLibrary.h"
#include "ScopedResolver.h"
#include "ServiceLocator.h"
#include "SvcHostRunner.h"

namespace {

int LookupsPerClient() {
  const char* value = std::getenv("KX_ROAD_LOOKUPS");
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 200;
}
const int kLookupsPerClient = LookupsPerClient();
const bool kClientsPoll = [] {
  const char* value = std::getenv("KX_ROAD_CLIENT_POLL");
  return value && std::atoi(value) == 1;
}();
constexpr int kReplyMs = 2000;
constexpr int kBenchKeywords = 500;

// A CPU list ("2", "2,3", "2-5") as a set; false when empty or malformed.
bool ParseCpus(const char* text, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  if (!text || !*text) return false;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const std::size_t dash = part.find('-');
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(part.c_str() + dash + 1, &end, 10);
    if (end == part.c_str() || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &cpus);
  }
  return CPU_COUNT(&cpus) > 0;
}

// Where the service and the clients run when KX_ROAD_SERVICE_CPUS is set.
struct Pinning {
  bool on = false;
  cpu_set_t service{}, clients{};

  static const Pinning& Get() {
    static const Pinning pinning = [] {
      Pinning p;
      if (!ParseCpus(std::getenv("KX_ROAD_SERVICE_CPUS"), p.service)) return p;
      if (!ParseCpus(std::getenv("KX_ROAD_CLIENT_CPUS"), p.clients)) {
        ::sched_getaffinity(0, sizeof p.clients, &p.clients);
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &p.service)) CPU_CLR(c, &p.clients);
      }
      p.on = CPU_COUNT(&p.clients) > 0;
      return p;
    }();
    return pinning;
  }
  // Pins the calling thread (threads it starts inherit the set).
  void ToService() const {
    if (on) ::sched_setaffinity(0, sizeof service, &service);
  }
  void ToClients() const {
    if (on) ::sched_setaffinity(0, sizeof clients, &clients);
  }
  // The CPU time (µs) of this process's threads allowed on the service's
  // CPUs only.
  double ServiceCpuMicros() const {
    double total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
      cpu_set_t allowed;
      if (tid <= 0 || ::sched_getaffinity(tid, sizeof allowed, &allowed) != 0 || !CPU_EQUAL(&allowed, &service)) continue;
      std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/schedstat");
      double ns = 0;
      if (stat >> ns) total += ns / 1e3;
    }
    ::closedir(dir);
    return total;
  }
};

// The service, started once for the whole program and stopped at exit.
class RunningRoad {
 public:
  static RunningRoad& Get() {
    static RunningRoad road;
    return road;
  }
  bool Ok() const { return m_ok; }
  std::uint16_t Port() const { return m_service->DaltPort(); }
  // Adds the benchmark keywords to the service's policy (once) and waits
  // until the service searches them; false when it does not within 60 s.
  bool KeywordsOn() {
    if (m_keywords) return true;
    using namespace kstr::PolicyBroker;
    using namespace kstr::PolicyBroker::MXE;
    IWorkspacePtr workspace = KxBrokerAgent::itself().GetWorkspace();
    KxKeywordAgent* agent = KxKeywordAgent::itself();
    if (!workspace || !agent || !agent->GetKeywordList()) return false;
    IViewPtr view = workspace->CreateView(IWorkspace::LatestView);
    std::vector<kstr::refcnt_ptr<IRole>> roles;
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) roles.push_back(it.Current());
    auto settings = view->GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings();
    settings->AddSetting("QRMServer/Global/Keywords/SearchUrl", kstr::Any::FromBool(true));
    settings->AddSetting("QRMServer/Global/Keywords/SearchCgi", kstr::Any::FromBool(true));
    kxbench::AddBenchKeywords(roles, kxbench::BenchCategories(*view), kBenchKeywords);
    view->Checkin();
    const KxKeywordList& list = *agent->GetKeywordList();
    for (int i = 0; i < 6000 && !m_keywords; ++i) {
      workspace->FlushNotifications();
      std::vector<unsigned short> categories;
      list.getCategories(categories);
      m_keywords = !categories.empty() && list.isSearchURL() && list.isSearchCGI();
      if (!m_keywords) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_keywords;
  }
  // Answers the service's group queries from a directory fake whose queries
  // for users "WinNT://corp/slow..." take 2 s, and gives the super
  // administrator's role a group member, so that such a user's groups
  // decide its role (once). The fake, installed before the first directory
  // call binds the service's proxy, stays to the end.
  kxtest::SlowDirectory* SlowDirectoryOn() {
    if (m_slowDirectory) return m_slowDirectory.get();
    using namespace kstr::PolicyBroker;
    using namespace kstr::PolicyBroker::MXE;
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    IWorkspacePtr workspace = broker.GetWorkspace();
    if (!workspace) return nullptr;
    IPersistentObject::ID sa;
    try {
      kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
      sa = broker.GetSARole()->GetID();
    } catch (const std::exception&) {
      return nullptr;
    }
    auto directory = std::make_unique<kxtest::SlowDirectory>(std::chrono::milliseconds(2000));
    directory->SetSlowPrefix(L"WinNT://corp/slow", {L"WinNT://corp/staff"});
    m_directoryService = std::make_unique<kxtest::FakeService<KxDirectoryServiceBase>>(directory.get());
    IViewPtr view = workspace->CreateView(IWorkspace::LatestView);
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetID() == sa) AddDirectoryObject(*it.Current(), IDirectoryObject::Group, "WinNT://corp/staff");
    }
    view->Checkin();
    workspace->FlushNotifications();
    m_slowDirectory = std::move(directory);
    return m_slowDirectory.get();
  }
  // Switches the service's engine client on (it then asks the engine on
  // every lookup) or off; false when there is no engine.
  bool EngineOn(bool on) {
    KxCatEngineAgent* agent = KxCatEngineAgent::itself();
    if (!agent || !m_engine) return false;
    agent->m_ruleDeskRunning = on;
    return true;
  }
  // Points the service's engine client at `port` (0: the simulator's).
  bool EngineAt(std::uint16_t port) {
    KxCatEngineAgent* agent = KxCatEngineAgent::itself();
    if (!agent || !m_engine) return false;
    KxQRMSvrIniParameters::setRuleDeskPort(port != 0 ? port : m_engine->port());
    agent->init();
    return true;
  }
  static bool EngineRunning() {
    const KxCatEngineAgent* agent = KxCatEngineAgent::itself();
    return agent && agent->m_ruleDeskRunning;
  }
  void Trace(bool on) {
    if (auto* trace = dynamic_cast<KxLineTrace*>(KxDALTTraceRegistry::Find())) {
      if (on) trace->enableTrace();
      else trace->disableTrace();
    }
  }

 private:
  RunningRoad() {
    const char* base = std::getenv("KX_BENCH_DIR");
    m_dir = (base ? std::string(base) : std::filesystem::temp_directory_path().string()) + "/road_bench." +
            std::to_string(::getpid());
    std::filesystem::create_directories(m_dir);
    const Pinning& pinning = Pinning::Get();
    StartEngine();
    pinning.ToClients();  // the fake log servers' threads stay off the service's CPUs
    m_service = std::make_unique<kxroad::RoadService>(
        kxroad::RoadService::Paths{"", SIEVE_LIBRARY, PBSEED_PATH, MASTERDBGEN_PATH, RUN_DATA}, m_dir, false);
    // The fake log servers run in this process: keeping every log byte
    // would show as growth of the service.
    m_service->LogServer().KeepReceived(false);
    m_service->UsageMonitor().KeepReceived(false);
    m_service->SetEnvironment(true);
    ::setenv("KX_LOG_LEVEL", "40000", 1);  // errors only: the bench measures the road, not the console
    if (::chdir(m_service->RunDir().c_str()) != 0) return;
    // Every thread the service starts from here on runs on its CPUs.
    pinning.ToService();
    struct BackToClients {
      const Pinning& pinning;
      ~BackToClients() { pinning.ToClients(); }
    } back{pinning};
    m_application = std::make_unique<KxApplication>(L"road_bench");
    std::string error;
    if (!m_library.Load(SIEVE_LIBRARY, error)) {
      std::cerr << "road_bench: " << error << "\n";
      return;
    }
    m_hosted = LocateService(m_library, error);
    if (!m_hosted) {
      std::cerr << "road_bench: " << error << "\n";
      return;
    }
    m_thread = std::thread([this] {
      RunHostedService(*m_hosted, [this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_stop; });
        return 0;
      }, m_out, m_err);
    });
    m_ok = m_service->Answering(120000);
    if (!m_ok) std::cerr << "road_bench: the service does not answer; see " << m_dir << "\n";
    unsigned long id = 0;
    for (std::uint32_t i = 0; m_ok && i <= KxBlockMap::s_maxMapSize; ++i) KxBlockMap::Itself().CreateBlockEntry(id);
  }
  // The engine simulator on 127.0.0.1 (on KX_ROAD_ENGINE_CPUS when set), its
  // port given to the service; the service's engine client stays off (the
  // address is the loopback one, no engine host is announced) until EngineOn.
  void StartEngine() {
    cpu_set_t engineCpus, before;
    const bool pin = ParseCpus(std::getenv("KX_ROAD_ENGINE_CPUS"), engineCpus);
    ::sched_getaffinity(0, sizeof before, &before);
    if (pin) ::sched_setaffinity(0, sizeof engineCpus, &engineCpus);
    try {
      m_engine = std::make_unique<kxpeers::CatEngineSim>(kxpeers::CatEngineTable(), 0);
    } catch (const std::exception& e) {
      std::cerr << "road_bench: no engine: " << e.what() << "\n";
    }
    ::sched_setaffinity(0, sizeof before, &before);
    if (!m_engine) return;
    const char* extra = std::getenv("KX_ROAD_INI");
    ::setenv("KX_ROAD_INI",
             ((extra ? std::string(extra) + "\n" : std::string()) + "RuleDeskPort=" + std::to_string(m_engine->port()))
                 .c_str(),
             1);
  }
  ~RunningRoad() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    m_service->SetEnvironment(false);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  std::string m_dir;
  std::unique_ptr<kxroad::RoadService> m_service;
  std::unique_ptr<KxApplication> m_application;
  ServiceLibrary m_library;
  std::unique_ptr<KxHostedService> m_hosted;
  std::ostringstream m_out, m_err;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
  bool m_ok = false;
  bool m_keywords = false;
  std::unique_ptr<kxtest::SlowDirectory> m_slowDirectory;
  std::unique_ptr<kxtest::FakeService<KxDirectoryServiceBase>> m_directoryService;
  std::unique_ptr<kxpeers::CatEngineSim> m_engine;
};

// A type-131 URL lookup of `url` from `source`, destination 127.0.0.2
// (0.0.0.0: the service resolves the host), no user name.
daltwire::Message UrlLookup131(const std::string& url, const std::string& source, std::uint32_t id,
                               const char* destination = "127.0.0.2") {
  daltwire::Message m(131, 0x0401, id);
  m.U16(0).U16(0).Ipv4(source).Ipv4(destination).Text(url).U16(0);
  return m;
}

double ProcessCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double ThreadCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long ResidentKb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The service's share of one run, gathered from its client threads: thread 0
// starts it before the start barrier; the last thread to finish closes it.
struct RunShare {
  std::atomic<int> running{0};
  std::atomic<double> clientCpu{0};
  std::atomic<std::uint64_t> clientAllocations{0};
  std::atomic<std::uint64_t> decisions{0};
  double cpuStart = 0;
  double serviceCpuStart = 0;
  std::uint64_t allocationsStart = 0;
  long rssStart = 0;

  void Begin(int threads) {
    running = threads;
    clientCpu = 0;
    clientAllocations = 0;
    decisions = 0;
    rssStart = ResidentKb();
    allocationsStart = kxbench::Allocations();
    cpuStart = ProcessCpuMicros();
    serviceCpuStart = Pinning::Get().on ? Pinning::Get().ServiceCpuMicros() : 0;
  }
  // True for the last thread, which then reports.
  bool End(double cpu, std::uint64_t allocations, std::uint64_t answered) {
    double seen = clientCpu.load();
    while (!clientCpu.compare_exchange_weak(seen, seen + cpu)) {
    }
    clientAllocations += allocations;
    decisions += answered;
    return --running == 0;
  }
};
RunShare g_share;

// The service, started on first use from a client thread; null (the row
// skipped) when it did not start.
RunningRoad* StartedRoad(benchmark::State& state) {
  Pinning::Get().ToClients();
  RunningRoad& road = RunningRoad::Get();
  if (road.Ok()) return &road;
  state.SkipWithError("the service did not start");
  return nullptr;
}

// Arguments: type (131, 163 or 169), transport (0 UDP, 1 TCP), trace (0 or
// 1); the clients are the benchmark's threads.
void RunRoad(benchmark::State& state, bool keywords) {
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  RunningRoad& road = *started;
  // Every thread asks; the first adds them, before any client starts.
  if (keywords) {
    static std::mutex adding;
    std::lock_guard<std::mutex> lock(adding);
    if (!road.KeywordsOn()) {
      state.SkipWithError("the service did not take the keywords");
      return;
    }
  }
  const int type = static_cast<int>(state.range(0));
  const bool tcp = state.range(1) == 1;
  if (state.thread_index() == 0) road.Trace(state.range(2) == 1);
  const std::string url = "http://blocked.example/bench/" + std::to_string(state.thread_index());
  const std::string source = "127.0.0." + std::to_string(10 + state.thread_index() % 200);
  const std::string request = (type == 131   ? UrlLookup131(url, source, 1)
                               : type == 163 ? kxroad::HttpLookup163(url, source, 1)
                                             : kxroad::HttpLookup169(url, source, 1))
                                  .Bytes();
  std::unique_ptr<kxroad::TcpClient> client;
  std::unique_ptr<kxroad::UdpClient> udp;
  if (tcp) client = std::make_unique<kxroad::TcpClient>(road.Port(), kClientsPoll);
  else udp = std::make_unique<kxroad::UdpClient>(road.Port(), kClientsPoll);
  std::vector<double> latencies;
  latencies.reserve(kLookupsPerClient);
  double failed = 0;
  if (state.thread_index() == 0) g_share.Begin(state.threads());
  const double cpuStart = ThreadCpuMicros();
  const std::uint64_t allocationsStart = kxbench::ThreadAllocations();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = tcp ? client->Exchange(request, kReplyMs) : udp->Exchange(request, kReplyMs);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    daltwire::Reply parsed;
    if (!daltwire::ParseReply(reply, parsed) || parsed.command != type) {
      failed += 1;
      if (tcp) client = std::make_unique<kxroad::TcpClient>(road.Port(), kClientsPoll);
      else udp = std::make_unique<kxroad::UdpClient>(road.Port(), kClientsPoll);
    }
  }
  const double clientCpu = ThreadCpuMicros() - cpuStart;
  const std::uint64_t clientAllocations = kxbench::ThreadAllocations() - allocationsStart;
  if (g_share.End(clientCpu, clientAllocations, static_cast<std::uint64_t>(state.iterations() - failed))) {
    const double decisions = std::max<double>(1, static_cast<double>(g_share.decisions.load()));
    const double cpu = ProcessCpuMicros() - g_share.cpuStart - g_share.clientCpu.load();
    const double allocations = static_cast<double>(kxbench::Allocations() - g_share.allocationsStart -
                                                   g_share.clientAllocations.load());
    // Set by one thread: the sum over threads is the value.
    state.counters["cpu_us"] = cpu / decisions;
    if (Pinning::Get().on)
      state.counters["svc_cpu_us"] = (Pinning::Get().ServiceCpuMicros() - g_share.serviceCpuStart) / decisions;
    state.counters["allocs"] = allocations / decisions;
    state.counters["rss_growth_kb"] = static_cast<double>(ResidentKb() - g_share.rssStart);
  }
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  const double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = benchmark::Counter(p50, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["failed"] = benchmark::Counter(failed, benchmark::Counter::kDefaults);
  if (state.thread_index() == 0) road.Trace(false);
}

void BM_Road(benchmark::State& state) { RunRoad(state, false); }

// After every row without keywords (registered last).
void BM_RoadKeywords(benchmark::State& state) { RunRoad(state, true); }

// One run of `partners` closed-loop partners (type-131 or 163 lookups, each
// partner a socket of its own) at 127.0.0.1:`port`: one driver thread per
// client CPU (4 unpinned) serves its share of the partners' sockets
// (kxroad::LoadDriver), so the latencies are the server's and not the
// partners' scheduling. Sets the row's counters; p50 and p99 are over every
// lookup of the run. False (the row skipped) when a partner could not
// connect.
bool DrivePartners(benchmark::State& state, std::uint16_t port, int type, bool tcp, int partners) {
  const Pinning& pinning = Pinning::Get();
  std::vector<int> cpus;
  for (int c = 0; pinning.on && c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &pinning.clients)) cpus.push_back(c);
  const int drivers = std::min(partners, cpus.empty() ? 4 : static_cast<int>(cpus.size()));
  std::vector<std::vector<std::string>> requests(static_cast<std::size_t>(drivers));
  for (int p = 0; p < partners; ++p) {
    const std::string url = "http://blocked.example/bench/" + std::to_string(p);
    const std::string source = "127.0.0." + std::to_string(10 + p % 200);
    requests[static_cast<std::size_t>(p % drivers)].push_back(
        (type == 131 ? UrlLookup131(url, source, 1) : kxroad::HttpLookup163(url, source, 1)).Bytes());
  }
  std::vector<kxroad::LoadDriver::Result> results(static_cast<std::size_t>(drivers));
  std::vector<double> driverCpu(static_cast<std::size_t>(drivers));
  std::vector<std::uint64_t> driverAllocations(static_cast<std::size_t>(drivers));
  std::atomic<int> broken{0};
  const long rssStart = ResidentKb();
  const std::uint64_t allocationsStart = kxbench::Allocations();
  const double cpuStart = ProcessCpuMicros();
  const double serviceCpuStart = pinning.on ? pinning.ServiceCpuMicros() : 0;
  std::vector<std::thread> threads;
  for (int d = 0; d < drivers; ++d) {
    threads.emplace_back([&, d] {
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<std::size_t>(d)], &one);
        ::sched_setaffinity(0, sizeof one, &one);
      }
      const double cpu = ThreadCpuMicros();
      const std::uint64_t allocations = kxbench::ThreadAllocations();
      kxroad::LoadDriver driver(port, tcp, std::move(requests[static_cast<std::size_t>(d)]), kLookupsPerClient,
                                kClientsPoll, kReplyMs);
      if (!driver.Run(results[static_cast<std::size_t>(d)])) ++broken;
      driverCpu[static_cast<std::size_t>(d)] = ThreadCpuMicros() - cpu;
      driverAllocations[static_cast<std::size_t>(d)] = kxbench::ThreadAllocations() - allocations;
    });
  }
  for (std::thread& t : threads) t.join();
  if (broken > 0) {
    state.SkipWithError("a partner could not reach the server");
    return false;
  }
  std::vector<double> latencies;
  double answered = 0, failed = 0, clientCpu = 0;
  std::uint64_t clientAllocations = 0;
  for (int d = 0; d < drivers; ++d) {
    const kxroad::LoadDriver::Result& r = results[static_cast<std::size_t>(d)];
    latencies.insert(latencies.end(), r.latenciesUs.begin(), r.latenciesUs.end());
    answered += static_cast<double>(r.answered);
    failed += static_cast<double>(r.failed);
    clientCpu += driverCpu[static_cast<std::size_t>(d)];
    clientAllocations += driverAllocations[static_cast<std::size_t>(d)];
  }
  const double decisions = std::max(1.0, answered);
  state.counters["cpu_us"] = (ProcessCpuMicros() - cpuStart - clientCpu) / decisions;
  if (pinning.on) state.counters["svc_cpu_us"] = (pinning.ServiceCpuMicros() - serviceCpuStart) / decisions;
  state.counters["allocs"] =
      static_cast<double>(kxbench::Allocations() - allocationsStart - clientAllocations) / decisions;
  state.counters["rss_growth_kb"] = static_cast<double>(ResidentKb() - rssStart);
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["p99_us"] =
      latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["failed"] = failed;
  state.SetItemsProcessed(static_cast<std::int64_t>(answered));
  return true;
}

// The rows of BM_Road with the partners multiplexed (DrivePartners):
// arguments type, tcp and partners.
void RunRoadMux(benchmark::State& state, bool keywords) {
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  RunningRoad& road = *started;
  if (keywords && !road.KeywordsOn()) {
    state.SkipWithError("the service did not take the keywords");
    return;
  }
  for (auto _ : state)
    if (!DrivePartners(state, road.Port(), static_cast<int>(state.range(0)), state.range(1) == 1,
                       static_cast<int>(state.range(2))))
      return;
}

// The floor under the road: an echo server in place of the service,
// answering each request with its own bytes (a reply of the request's
// command, which the partners take as answered). One thread per service CPU
// (pinned: started on the service's CPUs), each serving its share of the
// partners the way the service's transports do: UDP, every thread reading
// the one socket with recvmmsg and answering with sendmmsg; TCP, each thread
// an epoll loop over its own connections that makes every read of a round
// with one system call and every reply with another (KxSocketBatch; plain
// calls where the kernel refuses io_uring). No work between request and
// reply: its CPU per request is what the kernel and loopback charge a
// server for the exchange on this machine.
class FloorEcho {
 public:
  FloorEcho(bool tcp, int threads)
      : m_socket(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {
    const sockaddr_in any = kxnettest::Loopback(0);
    if (m_socket.Get() < 0 || ::bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        (tcp && ::listen(m_socket.Get(), 1024) != 0))
      return;
    m_port = kxnettest::LocalPort(m_socket.Get());
    if (tcp) {
      ::fcntl(m_socket.Get(), F_SETFL, O_NONBLOCK);
      for (int i = 0; i < threads; ++i) m_loops.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = m_socket.Get();
      ::epoll_ctl(m_loops[0].Get(), EPOLL_CTL_ADD, m_socket.Get(), &event);
    } else {
      timeval wait{0, 20000};  // so a thread sees the stop
      ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    for (int i = 0; i < threads; ++i)
      m_threads.emplace_back([this, tcp, i] { tcp ? ServeTcp(m_loops[static_cast<std::size_t>(i)].Get()) : ServeUdp(); });
  }
  // Stops and joins the threads; the descriptors close after them.
  ~FloorEcho() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }
  FloorEcho(const FloorEcho&) = delete;
  FloorEcho& operator=(const FloorEcho&) = delete;

  // 0 when the socket could not be set up.
  std::uint16_t Port() const { return m_port; }

 private:
  static constexpr int kRound = 64;
  static constexpr std::size_t kBuffer = 4096;

  void ServeUdp() {
    constexpr unsigned kBatch = 16;
    std::vector<char> buffers(kBatch * kBuffer);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage peers[kBatch];
    while (!m_stop) {
      for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers.data() + i * kBuffer, kBuffer};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(m_socket.Get(), messages, kBatch, MSG_WAITFORONE, nullptr);
      if (received <= 0) continue;
      for (int i = 0; i < received; ++i) vectors[i].iov_len = messages[i].msg_len;
      ::sendmmsg(m_socket.Get(), messages, static_cast<unsigned>(received), 0);
    }
  }

  void ServeTcp(int loop) {
    KxSocketBatch batch;
    batch.Open(kRound);
    std::vector<char> buffers(kRound * kBuffer);
    epoll_event events[kRound];
    int fds[kRound];
    std::size_t lengths[kRound];
    while (!m_stop) {
      const int ready = ::epoll_wait(loop, events, kRound, 20);
      int clients = 0;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == m_socket.Get()) Accept();
        else fds[clients++] = events[i].data.fd;
      }
      if (clients == 0) continue;
      if (!batch.Ok()) {
        for (int i = 0; i < clients; ++i) {
          const ssize_t read = ::recv(fds[i], buffers.data(), kBuffer, MSG_DONTWAIT);
          if (read > 0) SendAll(fds[i], buffers.data(), static_cast<std::size_t>(read));
          else if (read == 0 || errno != EAGAIN) Forget(loop, fds[i]);
        }
        continue;
      }
      for (int i = 0; i < clients; ++i)
        batch.Recv(fds[i], buffers.data() + static_cast<std::size_t>(i) * kBuffer, kBuffer, static_cast<std::uint64_t>(i));
      // Queuing the replies leaves the reads' results as they are until the
      // next Run.
      for (const KxSocketBatch::Result& r : batch.Run()) {
        lengths[r.tag] = r.result > 0 ? static_cast<std::size_t>(r.result) : 0;
        if (r.result > 0) batch.Send(fds[r.tag], buffers.data() + r.tag * kBuffer, lengths[r.tag], r.tag);
        else if (r.result != -EAGAIN) Forget(loop, fds[r.tag]);
      }
      for (const KxSocketBatch::Result& r : batch.Run()) {
        const std::size_t sent = r.result > 0 ? static_cast<std::size_t>(r.result) : 0;
        if (sent < lengths[r.tag])
          SendAll(fds[r.tag], buffers.data() + r.tag * kBuffer + sent, lengths[r.tag] - sent);
      }
    }
  }

  // New connections go to the loops in turn. The first loop's thread only.
  void Accept() {
    for (;;) {
      kxnettest::Fd connection(::accept4(m_socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (connection.Get() < 0) return;
      const int one = 1;
      ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = connection.Get();
      ::epoll_ctl(m_loops[m_next++ % m_loops.size()].Get(), EPOLL_CTL_ADD, connection.Get(), &event);
      m_connections.push_back(std::move(connection));
    }
  }

  // A partner that closed (or broke) its connection: out of the loop, so
  // its end is not read again; closed with the server.
  static void Forget(int loop, int fd) { ::epoll_ctl(loop, EPOLL_CTL_DEL, fd, nullptr); }

  // The rest of a reply the socket did not take at once (not seen with one
  // request outstanding a partner).
  static void SendAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        data += sent;
        length -= static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, 100);
      } else {
        return;
      }
    }
  }

  // Declared first, closed last: after the threads that use them are joined.
  kxnettest::Fd m_socket;
  std::vector<kxnettest::Fd> m_loops;
  std::vector<kxnettest::Fd> m_connections;  // the accepting thread's
  std::size_t m_next = 0;                    // the accepting thread's
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Arguments tcp and partners: type-131 lookups answered by FloorEcho with
// one thread per service CPU (one unpinned). A BM_RoadMux row's figures
// less this row's are the decision's own.
void BM_RoadFloor(benchmark::State& state) {
  const Pinning& pinning = Pinning::Get();
  const bool tcp = state.range(0) == 1;
  pinning.ToService();
  FloorEcho echo(tcp, pinning.on ? CPU_COUNT(&pinning.service) : 1);
  pinning.ToClients();
  if (echo.Port() == 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  for (auto _ : state)
    if (!DrivePartners(state, echo.Port(), 131, tcp, static_cast<int>(state.range(1)))) return;
}

void BM_RoadMux(benchmark::State& state) { RunRoadMux(state, false); }
void BM_RoadMuxKeywords(benchmark::State& state) { RunRoadMux(state, true); }

void MuxShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "tcp", "partners"})->Iterations(1)->UseRealTime();
  for (int type : {131, 163})
    for (int tcp : {0, 1})
      for (int partners : {64, 256}) b->Args({type, tcp, partners});
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "tcp", "trace"});
  b->Iterations(kLookupsPerClient)->UseRealTime();
}

BENCHMARK(BM_Road)->Apply(Shapes)->Args({131, 0, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({131, 1, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({163, 0, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({163, 1, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({169, 0, 0})->Threads(8)->Threads(64);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({169, 1, 0})->Threads(8)->Threads(64);
BENCHMARK(BM_Road)->Apply(Shapes)->Args({163, 1, 1})->Threads(8);
BENCHMARK(BM_RoadFloor)->ArgNames({"tcp", "partners"})->Args({0, 64})->Args({1, 64})->Iterations(1)->UseRealTime();
BENCHMARK(BM_RoadMux)->Apply(MuxShapes);

// See the file's header.
void BM_RoadWithEngine(benchmark::State& state) {
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  if (!started->EngineOn(true)) {
    state.SkipWithError("no engine");
    return;
  }
  struct Off {
    RunningRoad& road;
    ~Off() { road.EngineOn(false); }
  } off{*started};
  for (auto _ : state)
    if (!DrivePartners(state, started->Port(), 131, true, 64)) return;
  // The client follows the announced engine hosts: none announced switches it off.
  if (!RunningRoad::EngineRunning()) state.SkipWithError("the engine client was switched off during the row");
}
BENCHMARK(BM_RoadWithEngine)->Iterations(1)->UseRealTime();

// See the file's header.
void BM_RoadWithHungEngine(benchmark::State& state) {
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  kxnettest::Fd hung(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (hung.Get() < 0 || ::bind(hung.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(hung.Get(), 8) != 0 || ::getsockname(hung.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  if (!started->EngineOn(true) || !started->EngineAt(ntohs(address.sin_port))) {
    state.SkipWithError("no engine");
    return;
  }
  struct Off {
    RunningRoad& road;
    ~Off() {
      road.EngineAt(0);
      road.EngineOn(false);
    }
  } off{*started};
  const auto detectStart = std::chrono::steady_clock::now();
  if (!DrivePartners(state, started->Port(), 131, true, 64)) return;
  const double detectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - detectStart).count();
  for (auto _ : state)
    if (!DrivePartners(state, started->Port(), 131, true, 64)) return;
  state.counters["detect_pass_s"] = detectSeconds;
  const KxCatEngineAgent* agent = KxCatEngineAgent::itself();
  if (!agent || !agent->m_catEngineDeclaringDown) state.SkipWithError("the hung engine was not declared down");
}
BENCHMARK(BM_RoadWithHungEngine)->Iterations(1)->UseRealTime();

std::uint64_t EnvCount(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

double ResidentMegabytes() { return static_cast<double>(ResidentKb()) / 1024.0; }

// The heap the allocator has handed out and not had back (every arena), in
// megabytes: against the resident set, it tells live growth from memory the
// allocator keeps.
double HeapInUseMegabytes() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }
// What the allocator holds from the system (every arena, and blocks mapped
// on their own); held less in use is free memory it keeps.
double HeapHeldMegabytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.arena + info.hblkhd) / (1024.0 * 1024.0);
}

// One phase of the soak: kSoakClients threads until `count` lookups are
// answered. Returns the allocations the clients' threads made, and adds the
// lookups that failed. With `interval`, prints the resident set and the heap
// in use and held every `interval` lookups to stderr.
constexpr int kSoakClients = 16;
std::uint64_t SoakPhase(std::uint16_t port, bool tcp, bool users, std::uint64_t count, std::uint64_t& failed,
                        std::uint64_t interval = 0) {
  std::atomic<std::uint64_t> next{0}, clientAllocations{0}, failures{0};
  const std::uint64_t userCount = std::max<std::uint64_t>(1, EnvCount("KX_SOAK_USERS", 100000));
  std::vector<std::thread> clients;
  for (int c = 0; c < kSoakClients; ++c) {
    clients.emplace_back([&] {
      const std::uint64_t start = kxbench::ThreadAllocations();
      std::unique_ptr<kxroad::TcpClient> client;
      std::unique_ptr<kxroad::UdpClient> udp;
      if (tcp) client = std::make_unique<kxroad::TcpClient>(port);
      else udp = std::make_unique<kxroad::UdpClient>(port);
      for (std::uint64_t n = next++; n < count; n = next++) {
        if (interval != 0 && n % interval == 0) {
          std::fprintf(stderr,
                       "soak tcp:%d users:%d lookups %llu rss_MB %.1f heap_in_use_MB %.1f heap_held_MB %.1f "
                       "block_entries %zu\n",
                       tcp ? 1 : 0, users ? 1 : 0, static_cast<unsigned long long>(n), ResidentMegabytes(),
                       HeapInUseMegabytes(), HeapHeldMegabytes(), KxBlockMap::Itself().Size());
        }
        const std::string url = "http://soak" + std::to_string(n % 64) + ".example/page/" + std::to_string(n % 4096);
        const std::string source = "10.9." + std::to_string((n / 256) % 16) + "." + std::to_string(n % 256);
        const std::string user = users ? "CN=soak" + std::to_string(n % userCount) + ",DC=corp" : std::string();
        const std::string request = kxroad::HttpLookup163(url, source, static_cast<std::uint32_t>(n), user).Bytes();
        const std::string reply = tcp ? client->Exchange(request, kReplyMs) : udp->Exchange(request, kReplyMs);
        daltwire::Reply parsed;
        if (!daltwire::ParseReply(reply, parsed) || parsed.command != 163) {
          ++failures;
          if (tcp) client = std::make_unique<kxroad::TcpClient>(port);
          else udp = std::make_unique<kxroad::UdpClient>(port);
        }
      }
      clientAllocations += kxbench::ThreadAllocations() - start;
    });
  }
  for (std::thread& t : clients) t.join();
  failed += failures.load();
  return clientAllocations.load();
}

// Arguments: transport (0 UDP, 1 TCP), users (0 or 1).
void BM_RoadSoak(benchmark::State& state) {
  Pinning::Get().ToClients();
  RunningRoad& road = RunningRoad::Get();
  if (!road.Ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const bool tcp = state.range(0) == 1;
  const bool users = state.range(1) == 1;
  const std::uint64_t warmup = EnvCount("KX_SOAK_WARMUP", 200000);
  const std::uint64_t requests = EnvCount("KX_SOAK_REQUESTS", 1000000);
  const std::uint64_t interval = EnvCount("KX_SOAK_INTERVAL", 0);
  std::uint64_t failed = 0;
  const double warmupSeconds = static_cast<double>(EnvCount("KX_SOAK_WARMUP_S", 200));
  for (auto _ : state) {
    const auto warmupStart = std::chrono::steady_clock::now();
    do {
      SoakPhase(road.Port(), tcp, users, warmup, failed);
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - warmupStart).count() < warmupSeconds);
    const double warm = ResidentMegabytes();
    const double heapWarm = HeapInUseMegabytes();
    const std::uint64_t before = kxbench::Allocations();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t clients = SoakPhase(road.Port(), tcp, users, requests, failed, interval);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t service = kxbench::Allocations() - before - clients;
    const double end = ResidentMegabytes();
    state.counters["rss_warm_MB"] = warm;
    state.counters["rss_end_MB"] = end;
    state.counters["rss_growth_pct"] = warm > 0 ? 100.0 * (end - warm) / warm : 0;
    state.counters["heap_warm_MB"] = heapWarm;
    state.counters["heap_end_MB"] = HeapInUseMegabytes();
    state.counters["heap_held_end_MB"] = HeapHeldMegabytes();
    state.counters["lookups_per_s"] = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
    state.counters["allocs_per_lookup"] = requests ? static_cast<double>(service) / static_cast<double>(requests) : 0;
  }
  state.counters["failed"] = static_cast<double>(failed);
}

BENCHMARK(BM_RoadSoak)->ArgNames({"tcp", "users"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_RoadKeywords)->Apply(Shapes)->Args({131, 0, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_RoadKeywords)->Apply(Shapes)->Args({131, 1, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_RoadKeywords)->Apply(Shapes)->Args({163, 0, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_RoadKeywords)->Apply(Shapes)->Args({163, 1, 0})->Threads(1)->Threads(8)->Threads(64)->Threads(256);
BENCHMARK(BM_RoadMuxKeywords)->Apply(MuxShapes);

// Argument slow (0 or 1); see the file's header. Each slow partner sends its
// next lookup, for a new user, once the last is answered.
void BM_RoadBesideSlowDirectory(benchmark::State& state) {
  constexpr int kSlowPartners = 2;
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  kxtest::SlowDirectory* directory = started->SlowDirectoryOn();
  if (!directory) {
    state.SkipWithError("no broker workspace for the group member");
    return;
  }
  const bool slow = state.range(0) == 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> slowPartners;
  for (int p = 0; slow && p < kSlowPartners; ++p) {
    slowPartners.emplace_back([&, p] {
      kxroad::UdpClient client(started->Port());
      for (std::uint32_t n = 0; !stop.load(); ++n) {
        const std::string user = "WinNT://corp/slow" + std::to_string(p) + "-" + std::to_string(n);
        const std::string source = "127.0.1." + std::to_string(p + 1);
        client.Exchange(kxroad::HttpLookup163("http://ok.example/", source, n, user).Bytes(), 4000);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } join{stop, slowPartners};
  if (slow && !directory->AwaitWaiting(kSlowPartners, std::chrono::milliseconds(60000))) {
    state.SkipWithError("the slow lookups never reached the directory");
    return;
  }
  for (auto _ : state)
    if (!DrivePartners(state, started->Port(), 163, true, 64)) return;
  state.counters["slow_waiting"] = directory->Waiting();
}

BENCHMARK(BM_RoadBesideSlowDirectory)->ArgNames({"slow"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

// The rows of BM_RoadMux for type 131 over UDP with 63 partners whose
// lookups need no outside answer while one more partner's lookups each wait
// kSlowPeerMs on the name server (a resolver installed in the process; a
// new host name every lookup, so the DNS cache never answers it). The slow
// partner's first lookup is waiting before the others start and it keeps
// asking until they are done. Read beside BM_RoadMux 131/UDP/64 of the same
// run: decisions/s and the fast partners' p99_us should not move.
// "slow_answered" counts the slow partner's replies, "slow_failed" those
// that did not come within twice the wait.
constexpr int kSlowPeerMs = 2000;

void BM_RoadBesideSlowPeer(benchmark::State& state) {
  RunningRoad* started = StartedRoad(state);
  if (!started) return;
  const std::uint16_t port = started->Port();
  kxnettest::ScopedResolver names;
  names.SetAnswerDelay(std::chrono::milliseconds(kSlowPeerMs));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  // Names new to every run of the row (repetitions): a name of an earlier run
  // is answered from the DNS cache.
  static std::atomic<int> runs{0};
  const std::string prefix = "slow-" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + "-";
  std::thread slow([&] {
    kxroad::UdpClient client(port);
    for (std::uint32_t id = 1; !done; ++id) {
      const std::string host = prefix + std::to_string(id) + ".bench";
      const std::string reply =
          client.Exchange(UrlLookup131("http://" + host + "/", "127.0.0.9", id, "0.0.0.0").Bytes(), 2 * kSlowPeerMs);
      daltwire::Reply parsed;
      if (daltwire::ParseReply(reply, parsed) && parsed.command == 131) ++answered;
      else ++failed;
    }
  });
  const bool waiting = names.WaitForWaiting(prefix + "1.bench", 1, kSlowPeerMs);
  for (auto _ : state) {
    if (!waiting) {
      state.SkipWithError("the slow partner's lookup did not reach the name server");
      break;
    }
    if (!DrivePartners(state, port, 131, false, 63)) break;
  }
  done = true;
  slow.join();
  state.counters["slow_answered"] = answered.load();
  state.counters["slow_failed"] = failed.load();
}

BENCHMARK(BM_RoadBesideSlowPeer)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
