// The block-page server: the master page over loopback at 1 to 32 clients
// (also with a slow name server behind the workstation token, which shows
// the engine's one lock), rendering a master template of realistic size, and
// TLS accept plus handshake against plain HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortReservation.h"
#include "KxBlockPageKit.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxQRMSvrIniParameters.h"
#include "ScopedResolver.h"
#include "TempCwd.h"
#include "TestCa.h"

namespace {

// A master page of about 8 KB: markup, a style block and 24 tokens.
std::string RealisticMaster() {
  // The page is built from three parts: 60 style rules as plain text, the same token-bearing block
  // three times, and 2000 spaces that add bytes to copy but no token to replace.
  std::string page =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<title>Blocked</title><style>";
  for (int i = 0; i < 60; ++i) page += ".c" + std::to_string(i) + "{margin:0;padding:2px;font:12px sans-serif}\n";
  page += "</style></head><body>";
  for (int i = 0; i < 3; ++i) {
    page +=
        "<div class=\"c1\"><p>The page $*KX_URL*$ is blocked for $*KX_USERNAME*$ ($*KX_IPADDR*$) on $*KX_DATE*$."
        "</p><p>Category: $*KX_CATEGORY*$ ($*KX_CATEGORYID*$), session $*KX_SESSIONID*$.</p>"
        "$*KX_CONTINUELINK-BEGIN*$<a href=\"$*KX_BLOCKOPTION_PAGE*$$*KX_SESSIONID*$\">go on</a>"
        "$*KX_CONTINUELINK-END*$<p>$*KX_BLOCKREASON*$</p><p>$*KX_MOREINFO*$</p></div>";
  }
  page += std::string(2000, ' ') + "</body></html>";
  return page;
}

// A block-page server on a free port over a template tree in a temporary
// directory, with one block entry.
class Server {
 public:
  // The templates and the ini file are written first, then the ini is read, and only then is the
  // agent created and initialised, since it takes its port and TLS settings from there. The
  // "../BlockPages" path is relative, so it depends on the working directory that m_dir has set
  // up.
  explicit Server(bool tls, const std::string& master) {
    m_tree.WriteStandard();
    m_tree.Write("en", "Custom", "master.html", master);
    kxtest::IniEntries entries{{"BlockPageServerPort", std::to_string(m_port)},
                               {"MaxHTTPConnections", "200"},
                               {"BlockPageServerName", "127.0.0.1"}};
    if (tls) {
      entries.push_back({"SSLBlockPage", "true"});
      entries.push_back({"SSLKeyFileLoc", m_ca.ServerKeyFile()});
      entries.push_back({"SSLCertFileLoc", m_ca.ServerCertFile()});
    }
    kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", entries}});
    // The reader is a temporary, yet its values outlast it, which is why the destructor has to
    // restore the defaults.
    KxQRMSvrIniParameters("qrmserver.ini").readIniFile();
    m_agent = std::make_unique<KxHttpAgent>("../BlockPages");
    m_agent->setYourself();
    m_agent->init();
    m_id = kxtest::BlockEntryBuilder().Add();
  }
  // The agent goes first, so that it no longer serves requests when the block map and the
  // parameters are cleared. Both are process-wide, and the next Server in this process would
  // otherwise start with the entries and settings of this one.
  ~Server() {
    m_agent.reset();
    KxBlockMap::Itself().Clear();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  std::uint16_t Port() const { return m_port; }
  // Asks for the entry added in the constructor. With HTTP/1.0 and no keep-alive the server closes
  // the connection after its answer, and the clients here rely on that: they read until the end of
  // the stream.
  std::string Request() const {
    return "GET /cgi-bin/blockpage.cgi?kx-session=" + std::to_string(m_id) + " HTTP/1.0\r\n\r\n";
  }
  const std::string& CaFile() const { return m_ca.CaCertFile(); }

 private:
  // The order of these members matters: the tree is built from the path of m_dir, and m_port is
  // read from m_reserved, so each must follow the one it uses.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  kxtest::TestCa m_ca;
  kxtest::PortReservation m_reserved;  // the agent binds beside it
  std::uint16_t m_port = m_reserved.Port();
  std::unique_ptr<KxHttpAgent> m_agent;
  unsigned long m_id = 0;
};

// Connects to the loopback address and returns a descriptor that the caller must close, or -1, in
// which case nothing is left open.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One plain request; the answer's size (0 on failure).
std::size_t Exchange(std::uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  std::size_t total = 0;
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return; without
  // it SIGPIPE would end the whole benchmark. A partial send counts as a failure and leaves the
  // total at 0.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    // Ends on the server's close (0) as well as on an error (-1); bytes received before an error
    // still count, so only an empty answer is a failure.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// Args: clients, name-server delay in ms. Each iteration: every client makes
// kPerClient requests at once; p50 and p99 over all requests.
void BM_MasterPage(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int delayMs = static_cast<int>(state.range(1));
  // A delayed run makes fewer requests to stay short. If the lookups wait for one another, 32
  // clients with 2 requests each at 100 ms already need about 6.4 seconds per iteration; 20
  // requests each would need 64.
  const int perClient = delayMs > 0 ? 2 : 20;
  // Declared before the server, so it is destroyed after it and stays in place while the agent can
  // still resolve names.
  kxnettest::ScopedResolver resolver;
  resolver.AddReverse("10.1.2.3", "pc-17.example.com");
  resolver.SetAnswerDelay(std::chrono::milliseconds(delayMs));
  Server server(false, "<html>$*KX_WORKSTATION*$ $*KX_URL*$ $*KX_SESSIONID*$</html>");
  const std::string request = server.Request();
  std::vector<double> latencies;
  std::size_t failures = 0;
  for (auto _ : state) {
    // Each thread writes only to its own slot of these vectors, so no lock disturbs the timing;
    // the slots are merged after the join.
    std::vector<std::vector<double>> perThread(clients);
    std::vector<std::size_t> failed(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      // The client number is captured by value because the loop changes it; the rest may be
      // captured by reference, since the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, c] {
        for (int r = 0; r < perClient; ++r) {
          const auto start = std::chrono::steady_clock::now();
          if (Exchange(server.Port(), request) == 0) ++failed[c];
          // Failed requests are timed too, so the percentiles mean little unless the "failed"
          // counter is 0.
          perThread[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < clients; ++c) {
      latencies.insert(latencies.end(), perThread[c].begin(), perThread[c].end());
      failures += failed[c];
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // The check keeps size() - 1 from wrapping around on an empty list. With 640 sorted latencies,
  // p50 is the one at index 320 and p99 the one at index 633.
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["failed"] = static_cast<double>(failures);
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}
BENCHMARK(BM_MasterPage)
    ->ArgNames({"clients", "delay_ms"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({1, 100})
    ->Args({8, 100})
    ->Args({32, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Rendering alone: the parts of an 8 KB master page with 24 tokens.
void BM_SendPageParts(benchmark::State& state) {
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd dir;
  kxtest::BlockPageTree tree(dir.path());
  tree.WriteStandard();
  tree.Write("en", "Custom", "master.html", RealisticMaster());
  KxHttpBlockPageHandler& engine = KxHttpBlockPageHandler::Itself();
  // The engine is a single shared object, so it is reset before loading, to drop what an earlier
  // run left, and again at the end, before the temporary template tree goes away.
  engine.ResetForTests();
  engine.loadBlockPageFiles("en");
  const unsigned long id = kxtest::BlockEntryBuilder().Url("http://www.example.com/some/path/page.html?x=1").Add();
  kxtest::FakeBlockPageRequest request("kx-session=" + std::to_string(id));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string per iteration, so its size is that of one page and the sum gives the bytes
    // rendered.
    std::string out;
    KxStringDevice device(out);
    KxBStream stream(device);
    engine.sendPageParts("master", request.Get(), stream);
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  engine.ResetForTests();
  KxBlockMap::Itself().Clear();
}
BENCHMARK(BM_SendPageParts)->Unit(benchmark::kMicrosecond);

// Arg 1: TLS block pages (connect, handshake, request, answer); 0: the same
// request over plain HTTP.
void BM_Connection(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  kxnettest::ScopedResolver resolver;
  // The page holds a single token, which keeps rendering small beside the cost of the connection.
  Server server(tls, "<html>$*KX_SESSIONID*$</html>");
  const std::string request = server.Request();
  std::size_t failures = 0;
  // A plain OpenSSL client with its defaults (as a browser offers many
  // suites); one context, so the server's cost shows.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (auto _ : state) {
    if (!tls) {
      failures += Exchange(server.Port(), request) == 0;
      continue;
    }
    const int fd = Connect(server.Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::size_t total = 0;
    // The descriptor is tested first, so a failed connect skips the handshake and leaves the total
    // at 0, which counts as a failure below.
    if (fd >= 0 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
      char buffer[4096];
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    }
    failures += total == 0;
    SSL_free(ssl);
    // SSL_free() does not close a descriptor given through SSL_set_fd(), so the socket is closed
    // here.
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(ctx);
  state.counters["failed"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Connection)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
