/*
 * Runs HTTP connections against local servers and compares the complete response texts. One test
 * borrows a connection from a pool and checks that header lines and credentials survive a second
 * Connect; the other drives connections directly through time-outs, a refused connect and an HTTP
 * error status. The handler echoes the request, so the response body shows what libcurl really
 * sent.
 */
#include "KxHTTPConnectionPool.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxBasicConnectionRef.h"
#include "KxHTTPConnection.h"
#include "KxHttpRequest.h"
#include "MockServer.h"

namespace {

// Replies with what it saw: method, path, form, the pool header and the
// credentials; "/slow" first waits a while.
class SeenHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest& request, KxBStream& stream) override {
    if (request.getRequestedFilename() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The fields are parted by single spaces and an empty one keeps its space, so a GET without a
    // form shows two spaces after its path.
    stream << "HTTP/1.0 200 OK\r\n\r\n"
           << request.getMethod() << " " << request.getRequestedFilename() << " "
           << request.getCgi().createCgiString(false, false, false, false) << " " << request.getHeader("x-app")
           << " " << request.getHeader("authorization");
  }
};

class HttpPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  // A server that maps every path the tests use to SeenHandler.
  std::unique_ptr<kxhttptest::TestHttpServer> Server() {
    auto server = std::make_unique<kxhttptest::TestHttpServer>("/nonexistent", 5);
    for (const char* path : {"/a", "/b", "/form", "/slow"}) server->addHandler(path, new SeenHandler);
    server->Start();
    return server;
  }
};

const KxTimePeriod kFive(0, 0, 0, 5);

TEST_F(HttpPoolTest, HandleKeepsPortHeadersAndCredentials) {
  auto server = Server();
  auto other = Server();
  KxHTTPConnectionPool pool(1, 2);
  pool.AddHeader("X-App: kx");
  // A caller's Content-Type replaces the form type libcurl would send with the later POST; the
  // server is still expected to report k=v as form data.
  pool.AddHeader("Content-Type: application/json");
  KxTimePeriod wait;
  KxBasicConnectionRef ref(pool, wait);
  auto& c = static_cast<KxHTTPConnection&>(*ref.Get());

  c.Connect("user", "pw", server->Port(), "http://127.0.0.1/a", kFive);
  c.Send();
  EXPECT_EQ(KxHTTPConnection::HTTP_NO_ERROR, c.GetResponseResult());
  EXPECT_EQ(200, c.GetResponseCode());
  EXPECT_EQ("GET /a  kx Basic dXNlcjpwdw==", c.GetResponseBody());

  // Another port on a reused handle changes only the URL.
  std::string body = "k=v";
  c.Connect(other->Port(), "http://127.0.0.1/form", kFive);
  c.SetPostRequest(body);
  c.Send();
  // The second Connect named no user, so the authorization field seen here comes from the first
  // one.
  EXPECT_EQ("POST /form k=v kx Basic dXNlcjpwdw==", c.GetResponseBody());
}

TEST_F(HttpPoolTest, TimeOutsAndFailures) {
  auto server = Server();
  KxHTTPConnection c(nullptr);
  // The handler sleeps 400 ms on this path, so a limit of 100 ms runs out first.
  c.Connect("u", "p", server->Port(), "http://127.0.0.1/slow", KxTimePeriod::FromMilliseconds(100));
  c.Send();
  EXPECT_EQ(KxHTTPConnection::TIMEOUT, c.GetResponseResult());
  EXPECT_EQ("Curl request timed out", c.GetResponseBody());
  // A longer time-out on the reused handle applies.
  c.Connect("u", "p", server->Port(), "http://127.0.0.1/slow", kFive);
  c.Send();
  EXPECT_EQ(KxHTTPConnection::HTTP_NO_ERROR, c.GetResponseResult());

  // A listener that never answers.
  kxnettest::Fd silent(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in at = kxnettest::Loopback(0);
  ASSERT_EQ(0, ::bind(silent.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at));
  // The kernel completes the TCP connect from the backlog although nobody calls accept, so the
  // transfer gets as far as waiting for a reply and ends by its 300 ms limit.
  ASSERT_EQ(0, ::listen(silent.Get(), 5));
  KxHTTPConnection quiet(nullptr);
  quiet.Connect(kxnettest::LocalPort(silent.Get()), "http://127.0.0.1/", KxTimePeriod::FromMilliseconds(300));
  quiet.Send();
  EXPECT_EQ(KxHTTPConnection::TIMEOUT, quiet.GetResponseResult());
  EXPECT_EQ("Curl request timed out", quiet.GetResponseBody());

  // Bound but not listening: refused.
  kxnettest::Fd closed(::socket(AF_INET, SOCK_STREAM, 0));
  // bind leaves `at` unchanged, so the same address serves again. The descriptor stays open to
  // hold the port while the connect is refused.
  ASSERT_EQ(0, ::bind(closed.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at));
  KxHTTPConnection unreachable(nullptr);
  unreachable.Connect(kxnettest::LocalPort(closed.Get()), "http://127.0.0.1/", kFive);
  unreachable.Send();
  EXPECT_EQ(KxHTTPConnection::UNKNOWN_ERROR, unreachable.GetResponseResult());
  EXPECT_EQ(0, unreachable.GetResponseCode());
  EXPECT_EQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), unreachable.GetResponseBody());

  MockServer failing("127.0.0.1", kFive, "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
  failing.Run();
  KxHTTPConnection five(nullptr);
  five.Connect(failing.GetPort(), "http://127.0.0.1/x", kFive);
  five.Send();
  failing.Wait();
  // An error status is still a completed transfer: the result reports no error, and only the code
  // tells that the server failed.
  EXPECT_EQ(KxHTTPConnection::HTTP_NO_ERROR, five.GetResponseResult());
  EXPECT_EQ(500, five.GetResponseCode());
  EXPECT_EQ("oops", five.GetResponseBody());
}

}  // namespace
