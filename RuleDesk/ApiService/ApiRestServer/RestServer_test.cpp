#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ApiRestService.h"
#include "ApiService.h"
#include "FakeClock.h"
#include "PortReservation.h"
#include "KxDiagManager.h"
#include "LogCapture.h"
#include "LoopbackClient.h"
#include "RestTestSupport.h"
#include "Subprocess.h"
#include "file_access_exception.h"

namespace restserver_test {

const std::string kBase = "/api/web/v1/categories";

// A handler target: echoes the body, or the query when the body is empty;
// throws when the query asks for it.
class EchoService : public ApiService {
 public:
  uint16_t Echo(const std::string& query, std::string& body) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queries.push_back(query);
    }
    if (query.find("throw") != std::string::npos) throw std::runtime_error("handler failed");
    if (query.find("bad") != std::string::npos) return 400;
    if (query.find("busy") != std::string::npos) {
      body = "{\"Error\": [\"busy\"]}";
      return 503;
    }
    if (body.empty()) body = query;
    return 200;
  }
  std::vector<std::string> Queries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_queries;
};

HttpServerMethodCallback<ApiService> EchoCallback(EchoService& service) {
  return HttpServerMethodCallback<ApiService>(
      &service, static_cast<HttpServerMethodCallback<ApiService>::Method>(&EchoService::Echo));
}

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServer::Reset();
    m_port = m_reserved.Port();
    ASSERT_NE(0, m_port);
  }
  void TearDown() override {
    m_rest.reset();
    HttpServer::Reset();
  }
  // A server on m_port with GET on the base path and GET, POST on "/urls".
  void MakeServer(bool secure) {
    ApiRestService::InitHttpServer(secure, m_ca.ServerKeyFile(), m_ca.ServerCertFile(), m_port, 3);
    m_rest = std::make_unique<ApiRestService>();
    auto echo = EchoCallback(m_service);
    m_rest->RegisterResource(kBase, RestResource::GET, echo);
    m_rest->RegisterResource(kBase + "/urls", RestResource::GET, echo);
    m_rest->RegisterResource(kBase + "/urls", RestResource::POST, echo);
    m_rest->RegisterResource(kBase + "/start", RestResource::POST, echo);
  }
  resttest::Client Https() const { return resttest::Client(m_dir.path(), m_port, m_ca.CaCertFile()); }
  std::string Status() {
    std::string status;
    m_rest->GetStatus(status);
    return status;
  }

  kxtest::TempCwd m_dir;
  kxtest::TestCa m_ca;
  // Held until the test ends: the server binds beside it (SO_REUSEADDR).
  kxtest::PortReservation m_reserved;
  std::uint16_t m_port = 0;
  EchoService m_service;
  std::unique_ptr<ApiRestService> m_rest;
};

TEST_F(RestServerTest, ServesHttpsWithBasicAuthenticationAndCounts) {
  MakeServer(true);
  m_rest->Start();
  const auto client = Https();
  // No credentials set yet: refused.
  EXPECT_EQ(403, client.Call("GET", kBase, "api:pw").status);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));

  struct Row {
    std::string method, path, auth, body;
    int status;
    std::string answer;
    std::string type = "text/plain";
  };
  const std::vector<Row> rows = {
      {"GET", kBase, "", "", 403, ""},                        // no Authorization header
      {"GET", kBase, "API:pw", "", 403, ""},                  // user differs in case only
      {"GET", kBase, "api:pW", "", 403, ""},                  // wrong password
      {"GET", kBase + "/start", "api:pw", "", 500, ""},       // no GET handler there
      {"GET", kBase + "/urls/extra", "api:pw", "", 404, ""},  // below a registered path
      {"GET", kBase + "/", "api:pw", "", 404, ""},
      {"GET", "/elsewhere", "api:pw", "", 404, ""},           // outside every path (not counted)
      // Every method authenticates first; those no route serves get 405 after.
      {"HEAD", kBase, "", "", 403, ""},
      {"OPTIONS", kBase, "", "", 403, ""},
      {"PATCH", kBase + "/urls", "api:pW", "", 403, ""},
      {"HEAD", kBase, "api:pw", "", 405, ""},
      {"TRACE", kBase, "api:pw", "", 405, ""},
      {"PATCH", kBase + "/urls", "api:pw", "", 405, ""},
      {"GET", "/API/Web/v1/categories?a=1", "api:pw", "", 200, "?a=1"},
      {"GET", kBase + "?throw=1", "api:pw", "", 500, ""},
      {"GET", kBase + "?bad=1", "api:pw", "", 400, ""},
      // A refusal of its own (a passing overload) is JSON, and says so.
      {"GET", kBase + "?busy=1", "api:pw", "", 503, "{\"Error\": [\"busy\"]}", "application/json"},
      {"GET", kBase + "?transactionId=Ab%2Fc&x=1+2", "api:pw", "", 200, "?transactionId=Ab%2Fc&x=1 2"},
      {"POST", kBase + "/urls", "api:pw", "{\"a\": 1}", 200, "{\"a\": 1}"},
  };
  for (const Row& row : rows) {
    const auto answer = client.Call(row.method, row.path, row.auth, row.body);
    EXPECT_EQ(row.status, answer.status) << row.method << " " << row.path << " " << row.auth;
    if (row.method != "HEAD") {
      EXPECT_EQ(row.answer, answer.body) << row.path;
      // The library's own answers (no route, a handler that threw) carry no type.
      if (row.path != "/elsewhere" && row.path.find("throw") == std::string::npos) {
        EXPECT_EQ(row.type, answer.contentType) << row.path;
      }
    }
  }
  // 7 refused (the first, before credentials, too), 2 bad paths, 2 bad
  // requests (the throw and the 405s are not counted), 3 good.
  EXPECT_EQ(
      "{\n   \"HttpServer Health\" : \"OK\",\n   \"Number of bad requests\" : 2,\n"
      "   \"Number of good requests\" : 3,\n   \"Number of unauthorized accesses\" : 7,\n"
      "   \"Number requesting bad paths\" : 2,\n   \"Total requests received\" : 14\n}\n",
      Status());

  // The certificate as openssl sees it; plain HTTP gets no HTTP answer.
  const std::string out = m_dir.path() + "/s_client.txt";
  EXPECT_EQ(0, kxtest::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(m_port), "-CAfile",
                                   m_ca.CaCertFile(), "-verify_return_error", "-brief"},
                                  out));
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(std::string::npos, text.find("CN = localhost")) << text;
  EXPECT_NE(std::string::npos, text.find("Verification: OK")) << text;
  const auto plain = resttest::Client(m_dir.path(), m_port, "").Call("GET", kBase, "api:pw");
  EXPECT_NE(0, plain.exitCode);
  EXPECT_EQ(0, plain.status);
}

// The credentials are checked before the body is read.
TEST_F(RestServerTest, RefusesBeforeTheBodyAndTakesAWholeBodyWhenAdmitted) {
  MakeServer(false);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  m_rest->Start();
  kxtest::LoopbackClient raw(m_port, 5000);
  ASSERT_EQ(0, raw.connectError());
  ASSERT_TRUE(raw.Send("POST " + kBase + "/urls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n"));
  EXPECT_EQ(0u, raw.ReadUntil("\r\n\r\n").find("HTTP/1.1 403"));

  const std::string body(1 << 20, 'x');
  const auto answer = resttest::Client(m_dir.path(), m_port, "").Call("POST", kBase + "/urls", "api:pw", body);
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(body.size(), answer.body.size());
}

// A body over the limit is refused with 413, after the credentials and
// before it is read; the server listens on the configured address only.
TEST_F(RestServerTest, BodyLimitAndBindAddress) {
  ApiRestService::InitHttpServer(false, "k", "c", m_port, 3, "127.0.0.1", 4096);
  m_rest = std::make_unique<ApiRestService>();
  auto echo = EchoCallback(m_service);
  m_rest->RegisterResource(kBase + "/urls", RestResource::POST, echo);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  m_rest->Start();
  const std::string head = "POST " + kBase + "/urls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n";
  {
    kxtest::LoopbackClient raw(m_port, 5000);
    ASSERT_TRUE(raw.Send(head + "\r\n"));
    EXPECT_EQ(0u, raw.ReadUntil("\r\n\r\n").find("HTTP/1.1 403"));
  }
  {
    kxtest::LoopbackClient raw(m_port, 5000);
    ASSERT_TRUE(raw.Send(head + "Authorization: Basic YXBpOnB3\r\n\r\n"));  // api:pw
    EXPECT_EQ(0u, raw.ReadUntil("\r\n\r\n").find("HTTP/1.1 413"));
  }
  {
    // No declared length: the connection closes once the body passes the
    // limit (the library takes no answer before the whole body).
    kxtest::LoopbackClient raw(m_port, 5000);
    const std::string chunk(4000, 'x');
    ASSERT_TRUE(raw.Send("POST " + kBase + "/urls HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YXBpOnB3\r\n"
                         "Transfer-Encoding: chunked\r\n\r\nFA0\r\n" + chunk + "\r\nFA0\r\n" + chunk + "\r\n"));
    EXPECT_EQ("", raw.ReadUntil("\r\n\r\n"));
    EXPECT_TRUE(raw.closed());
  }
  const auto within = resttest::Client(m_dir.path(), m_port, "").Call("POST", kBase + "/urls", "api:pw",
                                                                      std::string(4096, 'y'));
  EXPECT_EQ(200, within.status);
  EXPECT_EQ(std::vector<std::string>{""}, m_service.Queries());
  // Loopback routes all of 127/8: another of its addresses finds no listener.
  kxtest::LoopbackClient other(m_port, 1000, "127.0.0.2");
  EXPECT_NE(0, other.connectError());
}

TEST_F(RestServerTest, RegistrationAndLifeCycle) {
  MakeServer(false);
  auto echo = EchoCallback(m_service);
  try {
    m_rest->RegisterResource(kBase, RestResource::GET, echo);
    ADD_FAILURE() << "a second GET registration was taken";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("Error: trying to register the same method type at the same path.", e.what());
  }
  EXPECT_THROW(m_rest->RegisterResource(kBase, static_cast<RestResource::Method_t>(4), echo), std::out_of_range);
  EXPECT_EQ("{\n   \"HttpServer Health\" : \"Not running\"\n}\n", Status());

  // Settings are taken once until a stop.
  const kxtest::PortReservation otherReserved;
  const std::uint16_t other = otherReserved.Port();
  ApiRestService::InitHttpServer(false, "k", "c", other, 3);
  m_rest->Start();
  try {
    m_rest->Start();
    ADD_FAILURE() << "a second start was taken";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("Error: HTTP Server started and is running.", e.what());
  }
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  EXPECT_EQ(200, resttest::Client(m_dir.path(), m_port, "").Call("GET", kBase, "api:pw").status);
  m_rest->Stop();
  ApiRestService::InitHttpServer(false, "k", "c", other, 3);
  m_rest = std::make_unique<ApiRestService>();
  m_rest->RegisterResource(kBase, RestResource::GET, echo);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  m_rest->Start();
  EXPECT_EQ(200, resttest::Client(m_dir.path(), other, "").Call("GET", kBase, "api:pw").status);
  EXPECT_NE(200, resttest::Client(m_dir.path(), m_port, "").Call("GET", kBase, "api:pw").status);

  // The inspection report: keys in order, the first after a line feed.
  kstr::diag::KxInspector inspector;
  ASSERT_TRUE(kstr::diag::KxDiagManager::Inspect("RuleDesk.HttpServer", inspector));
  std::vector<std::string> keys;
  for (const auto& kv : inspector.GetValues()) keys.push_back(kv.first);
  EXPECT_EQ((std::vector<std::string>{"\nTotal requests received ", "Last request received ", "Last response replied ",
                                      "Number of unauthorized access requests ", "Number requesting bad paths ",
                                      "Number of bad requests ", "Number of good requests ", "Maximum request size ",
                                      "Maximum response size "}),
            keys);
  EXPECT_EQ("1", inspector.GetValues()[0].second);
  EXPECT_EQ("1", inspector.GetValues()[6].second);
  m_rest->Stop();
}

TEST_F(RestServerTest, StartAndKeyFailures) {
  // A port held by another socket (listening, so it keeps the server off
  // even beside the reservation).
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(held, 1));
  kxtest::LogCapture log("RuleDesk.HttpServer");
  MakeServer(false);
  // Named as the other programs name a port taken.
  const std::string taken = "port " + std::to_string(m_port) + ": address already in use";
  try {
    m_rest->Start();
    ADD_FAILURE() << "started on a port another socket holds";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(taken), std::string::npos) << e.what();
  }
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Start error because Cannot listen for REST requests (" + taken + ")"))
      << ::testing::PrintToString(log.Lines());
  ::close(held);

  // An unreadable key file, with TLS on.
  m_rest.reset();
  HttpServer::Reset();
  EXPECT_THROW(ApiRestService::InitHttpServer(true, m_dir.path() + "/missing.key", m_ca.ServerCertFile(), m_port, 3),
               httpserver::file_access_exception);
}

// Wrong passwords from one address: after the free checks the next waits
// its delay, and tries before it are answered 429 at once (their connection
// closed, nothing held, the password unchecked). A right password found once
// is answered from that address all the same; requests without credentials
// are answered as ever.
TEST_F(RestServerTest, WrongPasswordsAreThrottledWithoutHoldingAndRightOnesPass) {
  kxtest::FakeClock clock(1700000000);
  HttpServerLimits limits;
  limits.authThrottle.failuresBeforeDelay = 1;
  ApiRestService::InitHttpServer(false, "k", "c", m_port, 3, "127.0.0.1", 4096, limits);
  m_rest = std::make_unique<ApiRestService>();
  auto echo = EchoCallback(m_service);
  m_rest->RegisterResource(kBase, RestResource::GET, echo);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  m_rest->Start();
  kxtest::LogCapture log("RuleDesk.AuthThrottle");
  // The head of the answer to a GET with these Basic credentials (base64),
  // and whether the server then closed the connection.
  const auto head = [&](const std::string& credentials, bool* closed = nullptr) {
    kxtest::LoopbackClient raw(m_port, 30000);
    raw.Send("GET " + kBase + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n");
    std::string reply = raw.ReadUntil("\r\n\r\n");
    if (closed != nullptr) {
      raw.Read(1 << 16);
      *closed = raw.closed();
    }
    return reply;
  };
  const auto status = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  const std::string wrong = "YXBpOnB4";  // api:px
  const std::string right = "YXBpOnB3";  // api:pw
  for (int i = 0; i < 3; ++i) EXPECT_EQ("HTTP/1.1 403 Forbidden", status(head("")));
  EXPECT_EQ("HTTP/1.1 403 Forbidden", status(head(wrong)));  // the free check
  EXPECT_EQ("HTTP/1.1 403 Forbidden", status(head(wrong)));  // checked at once; the next waits 1 s
  bool closed = false;
  const std::string throttled = head(wrong, &closed);
  EXPECT_EQ("HTTP/1.1 429 Too Many Requests", status(throttled));
  EXPECT_NE(std::string::npos, throttled.find("\r\nRetry-After: 1\r\n")) << throttled;
  EXPECT_TRUE(closed);
  // Not yet found right: not checked either.
  EXPECT_EQ("HTTP/1.1 429 Too Many Requests", status(head(right)));
  const resttest::Client other(m_dir.path(), m_port, "");
  EXPECT_EQ(200, kxtest::Curl(m_dir.path(), other.Url(kBase), {"-u", "api:pw", "--interface", "127.0.0.2"}).status);
  // Found right now: answered, while wrong ones still wait.
  EXPECT_EQ("HTTP/1.1 200 OK", status(head(right)));
  EXPECT_EQ("HTTP/1.1 429 Too Many Requests", status(head(wrong)));
  clock.Advance(KxTimePeriod::FromMilliseconds(1000));
  EXPECT_EQ("HTTP/1.1 403 Forbidden", status(head(wrong)));
  EXPECT_NE(std::string::npos, head(wrong).find("\r\nRetry-After: 2\r\n"));
  EXPECT_EQ("HTTP/1.1 200 OK", status(head(right)));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("Wrong API passwords from 127.0.0.1: 1 failures")) << lines[0];
}

// While the credentials are not known (their source cannot be reached)
// every request is answered 403 with the body given, whatever it carries,
// and none is a guess for the throttle: once they are known the right
// password is answered at once.
TEST_F(RestServerTest, RequestsWhileTheCredentialsAreUnknownAreNotGuesses) {
  kxtest::FakeClock clock(1700000000);
  HttpServerLimits limits;
  limits.authThrottle.failuresBeforeDelay = 2;
  ApiRestService::InitHttpServer(false, "k", "c", m_port, 3, "127.0.0.1", 4096, limits);
  m_rest = std::make_unique<ApiRestService>();
  auto echo = EchoCallback(m_service);
  m_rest->RegisterResource(kBase, RestResource::GET, echo);
  m_rest->SetResourceCredentialsUnknown("{\"Error\" : [\"the broker is away\"]}");
  m_rest->Start();
  const resttest::Client client(m_dir.path(), m_port, "");
  for (const char* user : {"api:pw", "api:px", "", "other:pw"}) {
    for (int i = 0; i < 5; ++i) {
      const kxtest::CurlAnswer answer =
          kxtest::Curl(m_dir.path(), client.Url(kBase), *user ? std::vector<std::string>{"-u", user} : std::vector<std::string>{});
      EXPECT_EQ(403, answer.status) << user;
      EXPECT_EQ("{\"Error\" : [\"the broker is away\"]}", answer.body) << user;
      EXPECT_EQ("application/json", answer.contentType) << user;
    }
  }
  EXPECT_TRUE(m_service.Queries().empty());
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  EXPECT_EQ(200, kxtest::Curl(m_dir.path(), client.Url(kBase), {"-u", "api:pw"}).status);
  const kxtest::CurlAnswer wrong = kxtest::Curl(m_dir.path(), client.Url(kBase), {"-u", "api:px"});
  EXPECT_EQ(403, wrong.status);
  EXPECT_EQ("", wrong.body);
}

// The server's connection limits come from the settings, and a refusal is
// logged with the address.
TEST_F(RestServerTest, ConnectionsPerAddressAreCapped) {
  HttpServerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  ApiRestService::InitHttpServer(false, "k", "c", m_port, 1, "", 4096, limits);
  m_rest = std::make_unique<ApiRestService>();
  auto echo = EchoCallback(m_service);
  m_rest->RegisterResource(kBase, RestResource::GET, echo);
  m_rest->SetResourceCredentials("api", resttest::Stored("pw"));
  kxtest::LogCapture log("RuleDesk.HttpServer");
  m_rest->Start();
  // Idle; accepted (and counted) before the third, on the one thread.
  kxtest::LoopbackClient first(m_port, 5000), second(m_port, 5000);
  ASSERT_EQ(0, first.connectError());
  ASSERT_EQ(0, second.connectError());
  kxtest::LoopbackClient third(m_port, 5000);
  third.Send("GET " + kBase + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ("", third.ReadUntil("\r\n"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Refusing connections from 127.0.0.1: it holds 2, the limit for one address"))
      << ::testing::PrintToString(log.Lines());
  // Another address is served meanwhile.
  const resttest::Client plain(m_dir.path(), m_port, "");
  EXPECT_EQ(200, kxtest::Curl(m_dir.path(), plain.Url(kBase), {"-u", "api:pw", "--interface", "127.0.0.2"}).status);
}

}  // namespace restserver_test
