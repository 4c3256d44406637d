// The broker's worker pool and TLS set-up. Run from a Release build:
//   arbiter_bench --benchmark_counters_tabular=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Global.h"
#include "ProcessingJob.h"
#include "ThreadPool.h"

namespace svc = kstr::PolicyBroker::Service;
namespace fs = std::filesystem;

namespace {

// Counts its runs in a shared counter and wakes the waiting benchmark at each thousandth. The
// references must outlive every task.
class CountTask : public svc::Task<svc::ProcessingJob> {
 public:
  CountTask(std::atomic<int>& done, std::mutex& m, std::condition_variable& cv) : m_done(done), m_m(m), m_cv(cv) {}
  void Execute(svc::ProcessingJob&) override {
    // The atomic increment gives each task its own number, so exactly one of a burst of 1,000 sees
    // 1000. Taking the mutex before notifying closes the gap between the waiter's test of the
    // counter and its going to sleep, in which the wake-up would be lost.
    if (++m_done % 1000 == 0) {
      std::lock_guard<std::mutex> lock(m_m);
      m_cv.notify_all();
    }
  }

 private:
  std::atomic<int>& m_done;
  std::mutex& m_m;
  std::condition_variable& m_cv;
};

// A burst of 1,000 short tasks on a fresh pool: time until all ran.
void BM_PoolBurst(benchmark::State& state) {
  double workers = 0;
  for (auto _ : state) {
    // Each iteration gets a new pool, built off the clock, so only submitting and running the
    // tasks is timed.
    state.PauseTiming();
    svc::BackgroundTaskQueuePtr background(new svc::TaskQueue<svc::BackgroundJob>);
    auto pool = std::make_unique<svc::ThreadPool>(background);
    std::atomic<int> done{0};
    std::mutex m;
    std::condition_variable cv;
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) pool->Execute(svc::ProcessingTaskPtr(new CountTask(done, m, cv)));
    {
      std::unique_lock<std::mutex> lock(m);
      // The predicate also covers tasks that all finish before the wait begins.
      cv.wait(lock, [&] { return done.load() == 1000; });
    }
    state.PauseTiming();
    workers += pool->GetStatistics().GetTotalCount();
    // Locals are destroyed in reverse order, so without this the counter, mutex and condition
    // variable that the tasks refer to would go before the pool.
    pool.reset();
    state.ResumeTiming();
  }
  // The sum over the iterations becomes an average per burst.
  state.counters["workers_after"] = workers / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PoolBurst)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The application's contexts in a temporary program directory, served by a
// small accept loop on 127.0.0.1.
class TlsServer {
 public:
  TlsServer() {
    // The process id keeps runs at the same time apart.
    m_dir = fs::temp_directory_path() / ("arbiter_bench" + std::to_string(getpid()));
    fs::create_directories(m_dir / "i18n");
    m_previous = fs::current_path();
    // The files below have relative names, so the directory changes first; the old one is kept for
    // the destructor.
    fs::current_path(m_dir);
    std::ofstream("Arbiter.cfg") << "";
    std::ofstream("i18n/ServiceMsgCat.xml") << "<catalog/>";
    char name[] = "Arbiter";
    char* argv[] = {name, nullptr};
    svc::g_pApp.reset(new svc::Application(1, argv));
    svc::g_pApp->BuildSSLContexts();
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the kernel picks a free one and getsockname reads it back.
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 64);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because Loop uses the listening socket and the contexts at once.
    m_thread = std::thread([this] { Loop(); });
  }
  // The loop thread must end before the socket and the application it uses go away. The working
  // directory is restored before the temporary one is deleted.
  ~TlsServer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
    svc::g_pApp.reset();
    fs::current_path(m_previous);
    fs::remove_all(m_dir);
  }
  int port() const { return m_port; }

 private:
  void Loop() {
    while (!m_stop) {
      pollfd p = {m_fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice m_stop when no client connects.
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(svc::g_pApp->GetSSLContext());
      SSL_set_fd(ssl, c);
      // Connections are served one after another, and a close notice is sent only after a
      // completed handshake.
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      close(c);
    }
  }

  fs::path m_dir, m_previous;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One new TCP connection and one full TLS 1.2 handshake per iteration.
void Handshakes(benchmark::State& state, const char* serverName) {
  TlsServer server;
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  // Caps the version at TLS 1.2, so TLS 1.3 is not negotiated.
  SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    SSL* ssl = SSL_new(client);
    // The name travels in the client's first handshake message, so it must be set before
    // SSL_connect; a null name sends none.
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(client);
  // kIsRate divides the count by the elapsed time: 300 handshakes in 2 s show as 150.
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
void BM_HandshakeEC(benchmark::State& state) { Handshakes(state, "EC"); }
void BM_HandshakeNoName(benchmark::State& state) { Handshakes(state, nullptr); }
// Real time, since the server's half of each handshake runs on another thread.
BENCHMARK(BM_HandshakeEC)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeNoName)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
