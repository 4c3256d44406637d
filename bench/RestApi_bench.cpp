// The REST front of the API server:
// - a URL/IP request body parsed into commands and answered (the parser and
//   the transaction response), for 10,000 URLs and 1,000 addresses;
// - an authenticated GET round trip over HTTPS on one kept-alive TLS
//   connection to a server of 3 threads: p50 and p99 over a fixed number of
//   requests, and the share of one PBKDF2 check (the broker's iteration
//   count) in the p50;
// - the server's CPU time per authenticated request, right or wrong
//   password, on one kept-alive connection or a new connection each
//   (the process's CPU time less the client thread's, over the requests).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ApiRestService.h"
#include "ApiService.h"
#include "ClearPassword.h"
#include "PortReservation.h"
#include "IApiCredential.h"
#include "JsonParser.h"
#include "JsonResponse.h"
#include "PasswordHash.h"

namespace {

std::string Body(int urls, int ips) {
  std::string body = "{\"Transaction ID\": \"t\", \"Category ID\": 7, \"URLs\": [";
  for (int i = 0; i < urls; ++i) body += (i ? ",\"" : "\"") + std::string("host") + std::to_string(i) + ".example.com/p\"";
  body += "], \"IPs\": [";
  for (int i = 0; i < ips; ++i) {
    body += (i ? ",\"" : "\"") + std::string("10.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1\"";
  }
  return body + "]}";
}

void BM_ParseAndRespond(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  ApiDefinitions::Category api;
  api.m_name = "Api";
  api.m_id = 7;
  for (auto _ : state) {
    std::string data = body;
    JsonParser parser;
    const auto commands = parser.ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, data, {api});
    JsonResponse().CreateTransactionResponse(ApiDefinitions::ADD_URLS_IPS, commands, data);
    benchmark::DoNotOptimize(data.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseAndRespond)->ArgNames({"urls", "ips"})->Args({10, 1})->Args({10000, 1000})->Unit(benchmark::kMillisecond);

// Answers an empty 200.
class NullService : public ApiService {
 public:
  uint16_t Nothing(const std::string&, std::string& body) {
    body.clear();
    return 200;
  }
};

// A certificate for 127.0.0.1 made by the openssl program in a fresh directory.
struct SelfSigned {
  SelfSigned() {
    char pattern[] = "/tmp/restapi_bench.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir = pattern;
    key = dir + "/k.pem";
    cert = dir + "/c.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + cert +
                                " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >" + dir +
                                "/openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("openssl req failed");
    }
  }
  ~SelfSigned() { std::system(("rm -rf " + dir).c_str()); }
  std::string dir, key, cert;
};

// One kept-alive TLS connection to 127.0.0.1.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    if (SSL_connect(m_ssl) != 1) throw std::runtime_error("TLS handshake");
  }
  ~TlsClient() {
    SSL_free(m_ssl);
    ::close(m_fd);
    SSL_CTX_free(m_ctx);
  }
  // The status of one request (the answer's body is empty).
  int Request(const std::string& request) {
    if (SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) <= 0) return -1;
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(m_ssl, buf, sizeof buf);
      if (n <= 0) return -1;
      answer.append(buf, static_cast<size_t>(n));
    }
    return std::atoi(answer.c_str() + 9);
  }

 private:
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  int m_fd = -1;
};

// The REST server of 3 threads over TLS on a free loopback port, GET on the
// categories path answered empty, the user "api" with the broker's own
// stored form of "pw" (its default iteration count). Stopped on
// destruction.
struct BenchRestServer {
  BenchRestServer() {
    HttpServer::Reset();
    ApiRestService::InitHttpServer(true, tls.key, tls.cert, port, 3);
    rest = std::make_unique<ApiRestService>();
    rest->RegisterResource("/api/web/v1/categories", RestResource::GET, callback);
    rest->SetResourceCredentials("api", stored);
    rest->Start();
  }
  ~BenchRestServer() {
    rest->Stop();
    rest.reset();
    HttpServer::Reset();
  }
  SelfSigned tls;
  const kxtest::PortReservation reserved;  // the server binds beside it
  const uint16_t port = reserved.Port();
  NullService service;
  HttpServerMethodCallback<ApiService> callback{
      &service, static_cast<HttpServerMethodCallback<ApiService>::Method>(&NullService::Nothing)};
  const kstr::Password stored =
      kstr::MakePassword(kstr::PolicyBroker::PolicyDB::PasswordHash::Make(kstr::MakePassword("pw")));
  std::unique_ptr<ApiRestService> rest;
};

void BM_AuthenticatedRoundTrip(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  auto server = std::make_unique<BenchRestServer>();
  const uint16_t port = server->port;
  const kstr::Password stored = server->stored;
  // "api:pw" in base64.
  const std::string request = "GET /api/web/v1/categories HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YXBpOnB3\r\n\r\n";

  std::vector<double> micros;
  for (auto _ : state) {
    TlsClient client(port);
    micros.clear();
    for (int i = 0; i < requests; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      if (client.Request(request) != 200) {
        state.SkipWithError("request not answered 200");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  server.reset();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const double p50 = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  // One check alone, as the resource makes it.
  const kstr::Password given = kstr::MakePassword("pw");
  const int checks = 5;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < checks; ++i) benchmark::DoNotOptimize(kstr::PolicyBroker::MXE::IApiCredential::CheckPassword(given, stored));
  const double check = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / checks;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["pbkdf2_us"] = check;
  state.counters["pbkdf2_share"] = check / p50;
}
BENCHMARK(BM_AuthenticatedRoundTrip)->ArgNames({"requests"})->Arg(5)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread and of the whole process, microseconds.
double CpuMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_AuthCpuPerRequest(benchmark::State& state) {
  const bool right = state.range(0) != 0;
  const bool keepAlive = state.range(1) != 0;
  const int requests = static_cast<int>(state.range(2));
  auto server = std::make_unique<BenchRestServer>();
  const uint16_t port = server->port;
  // "api:pw" or "api:px" in base64.
  const std::string request = std::string("GET /api/web/v1/categories HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ") +
                              (right ? "YXBpOnB3" : "YXBpOnB4") + "\r\n\r\n";
  double serverMicros = 0;
  int answered = 0, throttled = 0;
  for (auto _ : state) {
    std::unique_ptr<TlsClient> client;
    const double process0 = CpuMicros(CLOCK_PROCESS_CPUTIME_ID), thread0 = CpuMicros(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < requests; ++i) {
      if (!client || !keepAlive) client = std::make_unique<TlsClient>(port);
      const int status = client->Request(request);
      // A refusal ends its connection (the server answers it before the
      // body and does not read on).
      if (status != 200) client.reset();
      if (status == 429) {
        ++throttled;
      } else if (status == (right ? 200 : 403)) {
        ++answered;
      } else {
        state.SkipWithError(("unexpected answer " + std::to_string(status) + " to request " + std::to_string(i)).c_str());
        break;
      }
    }
    client.reset();
    serverMicros += (CpuMicros(CLOCK_PROCESS_CPUTIME_ID) - process0) - (CpuMicros(CLOCK_THREAD_CPUTIME_ID) - thread0);
  }
  server.reset();
  const double total = static_cast<double>(state.iterations()) * requests;
  state.counters["server_cpu_us_per_request"] = serverMicros / total;
  state.counters["answered_share"] = answered / total;
  state.counters["throttled_share"] = throttled / total;
}
BENCHMARK(BM_AuthCpuPerRequest)
    ->ArgNames({"right", "keepalive", "requests"})
    ->ArgsProduct({{1, 0}, {1, 0}, {5, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
