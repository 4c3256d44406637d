// The broker's answer buffer, its console start-up, and the share of fresh
// clients the broker at its default settings serves while slow requests
// from many addresses (a head, then a body byte every 20 s, reopened when
// closed) press on its connection limit. Run from a Release build:
//   arbiterserve_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArbiterProcess.h"
#include "DataOutputStream.h"
#include "SoapArrayWriter.h"

namespace fs = std::filesystem;

namespace {

// An answer of `bytes` written one 4-byte unit at a time, as handlers do.
void BM_SoapArrayWriter(benchmark::State& state) {
  // 1024 bytes make 256 units, and the largest size, 16 MiB, makes 4194304.
  const std::uint32_t units = static_cast<std::uint32_t>(state.range(0) / 4);
  for (auto _ : state) {
    kstr::PolicyBroker::gSOAP::xsd__hexBinary array;
    kstr::PolicyBroker::Common::SoapArrayWriter writer(array);
    kstr::PolicyBroker::PolicyDB::DataOutputStream out(writer);
    for (std::uint32_t i = 0; i < units; ++i) out.PutUnit(i);
    // Keeps the compiler from dropping writes whose result nothing else reads.
    benchmark::DoNotOptimize(array.__ptr);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SoapArrayWriter)->Arg(1024)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// Gives an empty string when the file cannot be opened, so the start-up loop may call it before
// the child has created its output file.
std::string ServeBenchText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// From exec to "Listening" of Arbiter -c in a fresh program directory: key
// stores generated (RSA-2048 included), plug-ins loaded, listen threads up.
void BM_ConsoleStartup(benchmark::State& state) {
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  if (!fs::exists(bin / "Arbiter") || !fs::exists(bin / "libFakeAdapter.so")) {
    state.SkipWithError("needs Arbiter and the test plug-ins beside the benchmark");
    return;
  }
  for (auto _ : state) {
    // Building the program directory is left out of the measured time.
    state.PauseTiming();
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char templ[] = "/tmp/arbiterbenchXXXXXX";
    const std::string dir = mkdtemp(templ);
    fs::copy_file(bin / "Arbiter", dir + "/Arbiter");
    fs::create_directory(dir + "/i18n");
    fs::copy_file(bin / "i18n/ServiceMsgCat.xml", dir + "/i18n/ServiceMsgCat.xml");
    fs::copy_file(bin / "libDbSqlite.so", dir + "/libDbSqlite.so");
    // The test plug-in takes the file name libDatastorePlugin.so in the new directory.
    fs::copy_file(bin / "libFakeAdapter.so", dir + "/libDatastorePlugin.so");
    std::ofstream(dir + "/Arbiter.cfg") << "[general]\nlisten_port = 0\n[database]\nadapter = DbSqlite\n"
                                           "server = policy.db\n[replication]\nversion_check = false\n"
                                           "sync_check = false\nupgrade_check = false\n";
    fs::permissions(dir + "/Arbiter.cfg", fs::perms::owner_read | fs::perms::owner_write);
    state.ResumeTiming();
    // The child only sets its library path, redirects its output and becomes the broker. If exec
    // fails, _exit ends it without running the exit handlers or flushing the stdio buffers it
    // inherited from the benchmark.
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
      std::freopen((dir + "/out.txt").c_str(), "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl((dir + "/Arbiter").c_str(), "Arbiter", "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The output file is read again every 500 microseconds, so the measured time can run over by
    // about that much.
    while (ServeBenchText(dir + "/out.txt").find("Listening") == std::string::npos) {
      int status;
      // WNOHANG makes this a check and not a wait. Without it, a child that ended early, for
      // example with 127 after a failed exec, would leave the loop waiting for a line that never
      // comes.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        state.SkipWithError("Arbiter ended before listening");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    state.PauseTiming();
    kill(pid, SIGTERM);
    int status;
    // Waits for the broker to end before its directory is removed.
    waitpid(pid, &status, 0);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
// Real time is used because the work happens in the child, whose CPU time is not the benchmark's
// own.
BENCHMARK(BM_ConsoleStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One TLS client of the broker from a loopback source address; every wait
// on it ends after `waitSeconds`.
class FloodClient {
 public:
  // When bind, connect or the handshake fails, the object still exists with m_up false. Send,
  // Closed and Answered test that flag before they use the connection, so callers need no separate
  // check after construction.
  FloodClient(SSL_CTX* ctx, const std::string& source, std::uint16_t port, int waitSeconds = 3) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send limit also bounds connect, and the receive limit bounds the reads of the
    // handshake and of the answer.
    const timeval limit = {waitSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes the source address the broker sees. The local port stays 0, so the
    // kernel picks a free one for each client.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    m_ssl = SSL_new(ctx);
    SSL_set_fd(m_ssl, m_fd);
    m_up = SSL_connect(m_ssl) == 1;
  }
  // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed here. m_ssl is
  // null when the TCP connection failed.
  ~FloodClient() {
    if (m_ssl) SSL_free(m_ssl);
    ::close(m_fd);
  }
  // A copy would free m_ssl and close m_fd twice.
  FloodClient(const FloodClient&) = delete;
  FloodClient& operator=(const FloodClient&) = delete;

  bool Send(const std::string& bytes) {
    // One failed or short write clears m_up for good. The && then keeps later calls away from
    // m_ssl, which may be null.
    m_up = m_up && SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return m_up;
  }
  // Whether the broker has closed the connection (or it never opened).
  bool Closed() {
    if (!m_up) return true;
    pollfd p = {m_fd, POLLIN, 0};
    // The zero timeout makes this a poll without waiting; nothing to read means the connection is
    // still open.
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    // Peeking leaves pending bytes in place for the TLS layer. recv gives 0 after an orderly close
    // and -1 on an error, and both count as closed.
    m_up = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    return !m_up;
  }
  // The answer's status line arrived with 200.
  bool Answered() {
    // "HTTP/1.1 200" is 12 characters with the code at offset 9. The thirteenth byte stays zero.
    char head[13] = {};
    int got = 0;
    // SSL_read may return fewer bytes than asked for, so the loop collects until all 12 are there.
    while (m_up && got < 12) {
      const int n = SSL_read(m_ssl, head + got, 12 - got);
      if (n <= 0) return false;
      got += n;
    }
    return got == 12 && std::string(head + 9, 3) == "200";
  }

 private:
  int m_fd = -1;
  SSL* m_ssl = nullptr;
  bool m_up = false;
};

std::string SpecVersionCall() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:kestrion:policybroker:1\">"
         "<SOAP-ENV:Body><ns:Call><ns:method>GetServerSpecVersion</ns:method><ns:input><ns:data></ns:data>"
         "</ns:input></ns:Call></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string PostHead(std::size_t bodyBytes) {
  // The head ends with its blank line and announces the full body, so a server that has only the
  // head still expects bodyBytes more.
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(bodyBytes) + "\r\n\r\n";
}

// `attackers` slow requests spread over `addresses` loopback addresses
// (127.0.0.2 on), each a head and then a body byte every 20 s, reopened
// within 100 ms whenever the broker closes one; after 5 s, `fresh` clients
// from 127.0.1.1, one a second, each calling GetServerSpecVersion and
// given 10 s for the answer. Counts the fresh clients served.
void BM_SlowBodyFlood(benchmark::State& state) {
  const int attackers = static_cast<int>(state.range(0));
  const int addresses = static_cast<int>(state.range(1));
  const int fresh = static_cast<int>(state.range(2));
  // Writes to a connection the broker has closed see EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  kxtest::ArbiterProcess broker((bin / "Arbiter").string(), (bin / "i18n/ServiceMsgCat.xml").string(), 0,
                                "adapter = DbSqlite\nserver = policy.db",
                                std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"});
  if (!broker.Start()) {
    state.SkipWithError("the broker did not start");
    return;
  }
  const std::uint16_t port = broker.Port();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  const std::string body = SpecVersionCall();
  const std::string slowHead = PostHead(body.size());
  int served = 0;
  long reopened = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> opens{0};
    std::vector<std::thread> pressers;
    for (int a = 0; a < addresses; ++a) {
      // The index is captured by value because the loop changes it while the threads run.
      // Everything else is shared by reference and outlives the threads, which are joined before
      // the iteration ends.
      pressers.emplace_back([&, a] {
        const std::string source = "127.0.0." + std::to_string(2 + a);
        // The first threads take the remainder: 600 requests over 16 addresses give 37 each with 8
        // left, so eight threads hold 38 and eight hold 37.
        const int mine = attackers / addresses + (a < attackers % addresses ? 1 : 0);
        std::vector<std::unique_ptr<FloodClient>> clients(static_cast<std::size_t>(mine));
        std::vector<std::size_t> sent(clients.size(), 0);
        // The schedule belongs to the thread, not to a connection, so a reopened one gets its
        // first body byte at the next common tick, possibly sooner than 20 s after its head.
        auto nextByte = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.load()) {
          // The first pass finds only empty slots and opens them all; later passes replace closed
          // connections. stop is tested for each slot because a single open can block for seconds.
          for (std::size_t c = 0; c < clients.size() && !stop.load(); ++c) {
            if (clients[c] && !clients[c]->Closed()) continue;
            clients[c] = std::make_unique<FloodClient>(ctx.get(), source, port);
            clients[c]->Send(slowHead);
            sent[c] = 0;
            ++opens;
          }
          if (std::chrono::steady_clock::now() >= nextByte) {
            for (std::size_t c = 0; c < clients.size(); ++c) {
              // The postfix increment sends the byte at the old position and moves on; a finished
              // body gets nothing more.
              if (sent[c] < body.size()) clients[c]->Send(body.substr(sent[c]++, 1));
            }
            nextByte += std::chrono::seconds(20);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    // Gives the slow requests time to take up connections before the first fresh client arrives.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int f = 0; f < fresh; ++f) {
      // Fixed before the client starts, so its own duration counts towards the second. A client
      // that takes longer delays the next, which then starts at once.
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      FloodClient client(ctx.get(), "127.0.1.1", port, 10);
      // Head and body go in one write, so a fresh client is never slow itself.
      served += client.Send(slowHead + body) && client.Answered() ? 1 : 0;
      std::this_thread::sleep_until(next);
    }
    stop = true;
    // Must come before the iteration ends, since the threads use stop and opens.
    for (std::thread& t : pressers) t.join();
    // First opens and failed attempts count too: 600 slow requests opened once each give 600.
    reopened = opens.load();
  }
  state.counters["fresh_served"] = served;
  state.counters["fresh_clients"] = fresh;
  state.counters["slow_opens"] = static_cast<double>(reopened);
  broker.Stop();
  // Setting this variable to any value prints the broker's warnings to stderr after the run.
  if (std::getenv("KX_BENCH_BROKER_LOG") != nullptr) {
    std::istringstream log(broker.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(" WARN ") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}
// The first case is a small one; the second puts 600 slow requests against 30 fresh clients.
BENCHMARK(BM_SlowBodyFlood)
    ->ArgNames({"attackers", "addresses", "fresh"})
    ->Args({16, 2, 2})
    ->Args({600, 16, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
