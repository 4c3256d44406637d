// Request rates of the embedded HTTP server and TLS handshake rates of the
// file-mode TLS sockets, all on loopback.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxHttpRequest.h"
#include "SSLContext.h"
#include "TlsTestSupport.h"

namespace {

class SmallPage : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    stream << "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>ok</html>";
  }
};

// A temporary directory holding key.pem and cert.pem.
struct TlsFiles {
  TlsFiles() {
    char tmpl[] = "/tmp/kxhttpbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    kxtlstest::MakeKeyAndCert(dir);
  }
  ~TlsFiles() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string key() const { return dir + "/key.pem"; }
  std::string cert() const { return dir + "/cert.pem"; }
  std::string dir;
};

const KxTimePeriod kFive(0, 0, 0, 5);

void BM_HttpMappedRequest(benchmark::State& state) {
  kxhttptest::TestHttpServer server("/nonexistent", 5);
  server.addHandler("/page", new SmallPage);
  server.Start();
  for (auto _ : state) {
    std::string reply = kxhttptest::Exchange(server.Port(), "GET /page HTTP/1.0\r\n\r\n");
    if (reply.size() < 20) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpMappedRequest)->UseRealTime();

// What a file-mode server pays per accepted connection before any byte: a
// new context, the chain and key files read and checked.
void BM_TlsFileModeSocketConstruction(benchmark::State& state) {
  TlsFiles files;
  for (auto _ : state) {
    KxSSLTimeoutSocket socket(files.key(), files.cert(), kFive, kFive, kFive);
    benchmark::DoNotOptimize(&socket);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsFileModeSocketConstruction);

// Full handshakes against a file-mode HTTPS server, one request each; the
// client reuses one context so that the server's cost shows.
void BM_TlsFileModeHandshake(benchmark::State& state) {
  TlsFiles files;
  kxhttptest::TestHttpServer server(files.dir, 5, new kxtlstest::FileTlsFactory(files.key(), files.cert(), kFive));
  server.addHandler("/page", new SmallPage);
  server.Start();
  auto ctx = kstr::Crypto::SSLContext::Create(kstr::Crypto::SSLContext::Method::TLSV12Client);
  for (auto _ : state) {
    kxnettest::Fd fd = kxnettest::TcpClient(server.Port());
    auto ssl = ctx->CreateConnection();
    ssl->SetFD(fd.Get());
    ssl->SetConnectState();
    ssl->Connect();
    size_t done = 0;
    const char request[] = "GET /page HTTP/1.0\r\n\r\n";
    ssl->Write(request, sizeof request - 1, done);
    char buf[512];
    size_t got = 0;
    size_t total = 0;
    while (ssl->Read(buf, sizeof buf, got) == kstr::Crypto::SSLConnection::IOResult::Success && got > 0) total += got;
    if (total < 20) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsFileModeHandshake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
