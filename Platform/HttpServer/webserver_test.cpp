/*
 * Runs real servers inside the test process, on a port the fixture reserves, and queries them
 * through curl, a loopback client or raw sockets. Small resources echo the request, refuse it or
 * throw, so a test can tell from the status and body which code answered. Render calls run on the
 * server's threads, so counters shared with the test thread are atomic and the log lines are kept
 * under a mutex. Resources and log are declared before the server that uses them: locals are
 * destroyed in reverse order, so the server stops while they still exist.
 */
#include "webserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CurlRequest.h"
#include "PortReservation.h"
#include "LoopbackClient.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"
#include "file_access_exception.h"

namespace webserver_test {

using httpserver::create_webserver;
using httpserver::http_request;
using httpserver::http_resource;
using httpserver::http_response;
using httpserver::webserver;

// Echoes what it saw as "tag|method|path|query|user|pass|body".
class EchoResource : public http_resource {
 public:
  // The tag shows in the reply which of several registered resources the server picked.
  explicit EchoResource(std::string tag) : m_tag(std::move(tag)) {}
  std::shared_ptr<http_response> render(const http_request& r) override {
    // Counted before the answer is built, so a reply that has reached the client is already in the
    // count.
    ++renders;
    // Status 201 and the made-up content type differ from the 200 and text/plain of a plain
    // http_resource, so neither can be mistaken for a default. Empty fields keep their bars: a
    // bare GET of /e with tag E gives "E|GET|/e||||".
    return std::make_shared<http_response>(m_tag + "|" + r.get_method() + "|" + r.get_path() + "|" +
                                               r.get_querystring() + "|" + r.get_user() + "|" + r.get_pass() +
                                               "|" + r.get_content(),
                                           201, "application/x-echo");
  }
  std::atomic<int> renders{0};

 private:
  std::string m_tag;
};

// Refuses a request without the user "good" once its headers are in.
class GuardedResource : public http_resource {
 public:
  // Returning nullptr lets the request go on to its body and render_POST; a response returned here
  // is the final answer.
  std::shared_ptr<http_response> render_headers(const http_request& r) override {
    ++headerChecks;
    if (r.get_user() == "good" && r.get_pass() == "pw") return nullptr;
    return std::make_shared<http_response>("", 403, "text/plain");
  }
  std::shared_ptr<http_response> render_POST(const http_request& r) override {
    // Stays 0 unless render_POST ran with a body, which is how the test sees that a refused
    // request never got that far.
    bodySize = r.get_content().size();
    return std::make_shared<http_response>(std::to_string(r.get_content().size()), 200);
  }
  std::atomic<int> headerChecks{0};
  std::atomic<size_t> bodySize{0};
};

// Fails in a way the query chooses, either in the handler or already in render_headers.
class ThrowingResource : public http_resource {
 public:
  std::shared_ptr<http_response> render_GET(const http_request& r) override {
    if (r.get_querystring() == "?throw=1") throw std::runtime_error("handler failed");
    // An int is not a std::exception, so a server that caught only that type would let this one
    // escape from its thread.
    if (r.get_querystring() == "?throw=2") throw 42;
    // Here nullptr is a missing answer, which the test expects as an empty 200; from
    // render_headers it means "go on".
    if (r.get_querystring() == "?null=1") return nullptr;
    return std::make_shared<http_response>("fine", 200);
  }
  std::shared_ptr<http_response> render_headers(const http_request& r) override {
    if (r.get_querystring() == "?early=1") throw std::logic_error("early");
    return nullptr;
  }
};

class WebserverTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& pathAndQuery, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(m_port) + pathAndQuery;
  }
  kxtest::CurlAnswer Curl(const std::string& pathAndQuery, const std::vector<std::string>& args = {}) {
    return kxtest::Curl(m_dir.path(), Url(pathAndQuery), args);
  }

  kxtest::TempCwd m_dir;
  // Held until the test ends: the server binds beside it (SO_REUSEADDR).
  kxtest::PortReservation m_reserved;
  // Must stay declared below m_reserved: members are initialised in declaration order and this one
  // reads the port from it.
  std::uint16_t m_port = m_reserved.Port();
};

TEST_F(WebserverTest, RoutesByLongestPrefixIgnoringCase) {
  EchoResource family("A"), exact("C"), other("X");
  webserver server{create_webserver(m_port).max_threads(3)};
  ASSERT_TRUE(server.register_resource("/a/b", &family, true));
  ASSERT_TRUE(server.register_resource("/a/b/c", &exact));
  ASSERT_TRUE(server.register_resource("/X", &other));
  // The refused call must leave the first registration alone: "/A/B/extra/more" is still expected
  // to reach tag A below.
  EXPECT_FALSE(server.register_resource("/A/B", &other, true));  // taken, in any letter case
  EXPECT_FALSE(server.register_resource("/y", nullptr));
  ASSERT_TRUE(server.start(false));
  EXPECT_TRUE(server.is_running());

  // "/a/bc" gets 404 because a family matches only on a segment boundary. "/a/b/C/d" goes to A,
  // not C: "/a/b/c" is registered for its exact path only, so the family "/a/b" is the longest
  // match left. "/x/y" gets 404 for the same reason, as "/X" is no family.
  struct Case {
    std::string path;
    int status;
    std::string tag;
  } cases[] = {
      {"/a/b", 201, "A"},      {"/A/B/extra/more", 201, "A"}, {"/a/bc", 404, ""}, {"/a/b/c", 201, "C"},
      {"/a/b/C/d", 201, "A"},  {"/x", 201, "X"},              {"/x/y", 404, ""},  {"/", 404, ""},
      {"/a/b/", 201, "A"},     {"/a/%62", 201, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = Curl(c.path);
    EXPECT_EQ(c.status, answer.status);
    if (c.tag.empty()) {
      EXPECT_EQ("", answer.body);
    } else {
      // The text before the first bar is the tag, so "A|GET|/a/b||||" gives "A".
      EXPECT_EQ(c.tag, answer.body.substr(0, answer.body.find('|')));
      EXPECT_EQ("application/x-echo", answer.contentType);
    }
  }
  EXPECT_EQ("A|GET|/a/b||||", Curl("/a/%62").body);  // the path decoded
}

TEST_F(WebserverTest, HandsOverQueryBodyAndCredentials) {
  EchoResource echo("E");
  webserver server{create_webserver(m_port)};
  server.register_resource("/e", &echo, true);
  server.start();

  // In the query a "+" arrives as a blank while "%2F" stays encoded, order and repeated names are
  // kept, a name without a value gains "=", and a lone "?" counts as no query. Credentials split
  // at the first colon, so "User:pa:ss" is user "User" with password "pa:ss". A malformed Basic
  // header or another scheme leaves both empty and the request is still served.
  struct Case {
    std::string pathAndQuery;
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {"/e?transactionId=Ab%2Fc&x=1+2", {}, "E|GET|/e|?transactionId=Ab%2Fc&x=1 2|||"},
      {"/e?b=2&a=1&b=3", {}, "E|GET|/e|?b=2&a=1&b=3|||"},
      {"/e?k&v=", {}, "E|GET|/e|?k=&v=|||"},
      {"/e?", {}, "E|GET|/e||||"},
      {"/e", {"-X", "POST", "--data-binary", "{\"a\": 1}"}, "E|POST|/e||||{\"a\": 1}"},
      {"/e", {"-X", "PUT", "--data-binary", "x"}, "E|PUT|/e||||x"},
      {"/e", {"-X", "DELETE"}, "E|DELETE|/e||||"},
      {"/e", {"-u", "User:pa:ss"}, "E|GET|/e||User|pa:ss|"},
      {"/e", {"-H", "Authorization: Basic !!!"}, "E|GET|/e||||"},
      {"/e", {"-H", "Authorization: Bearer abc"}, "E|GET|/e||||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathAndQuery);
    const auto answer = Curl(c.pathAndQuery, c.args);
    EXPECT_EQ(201, answer.status);
    EXPECT_EQ(c.body, answer.body);
  }
  // No challenge is ever sent.
  const auto head = Curl("/e", {"-I"});
  EXPECT_EQ(201, head.status);
  // Compares the empty string with itself when the header is absent, and with the whole output
  // when it is present, so that a failure prints what was sent.
  EXPECT_EQ("", head.body.find("WWW-Authenticate") == std::string::npos ? "" : head.body);
}

TEST_F(WebserverTest, MethodDefaultsAndUnknownMethods) {
  // The base class itself, with nothing overridden, so the answers below are its defaults.
  http_resource plain;
  webserver server{create_webserver(m_port)};
  server.register_resource("/p", &plain);
  server.start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    const auto answer = Curl("/p", {"-X", method});
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("", answer.body);
    EXPECT_EQ("text/plain", answer.contentType);
  }
  // HEAD goes through -I because curl told "-X HEAD" would still wait for the body that the
  // Content-Length announces.
  EXPECT_EQ(200, Curl("/p", {"-I"}).status);
  EXPECT_EQ(405, Curl("/p", {"-X", "BREW"}).status);
  // Method names are case-sensitive, so "get" is as unknown as "BREW".
  EXPECT_EQ(405, Curl("/p", {"-X", "get"}).status);
  // Routing comes before the method check: an unknown path gets 404 even with an unknown method.
  EXPECT_EQ(404, Curl("/q", {"-X", "BREW"}).status);
}

TEST_F(WebserverTest, ExceptionsAnswer500AndTheServerGoesOn) {
  ThrowingResource throwing;
  webserver server{create_webserver(m_port).max_threads(2)};
  server.register_resource("/t", &throwing);
  server.start();
  // The plain requests between the failing ones show that threads and routing survive a throw.
  // With two threads and four failing or null cases, a thread lost to each exception would leave
  // none to answer the later ones.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?throw=1", 500, ""}, {"", 200, "fine"}, {"?throw=2", 500, ""}, {"?early=1", 500, ""},
      {"?null=1", 200, ""},  {"", 200, "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = Curl("/t" + c.query);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.body, answer.body);
  }
}

// The refusal needs only the headers: the client never sends the body.
TEST_F(WebserverTest, RefusesBeforeTheBody) {
  GuardedResource guarded;
  webserver server{create_webserver(m_port)};
  server.register_resource("/g", &guarded);
  server.start();

  // A raw client is needed here because it can announce a body of 1 GiB (1073741824 bytes) and
  // then send none of it.
  kxtest::LoopbackClient client(m_port, 5000);
  ASSERT_EQ(0, client.connectError());
  ASSERT_TRUE(client.Send("POST /g HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1073741824\r\n\r\n"));
  // If the server waited for the body, no header end would come and the check for 403 below would
  // fail.
  const std::string reply = client.ReadUntil("\r\n\r\n");
  EXPECT_EQ(0u, reply.find("HTTP/1.1 403")) << reply;
  EXPECT_EQ(0u, guarded.bodySize.load());

  // With credentials the whole body arrives; "Expect: 100-continue" too.
  const std::string body(1 << 20, 'b');
  // 1 << 20 bytes, so the resource must report 1048576 once it has received the whole body.
  kxtest::WriteFile("big", body);
  // An empty "Expect:" makes curl leave that header out and send the body at once; the second
  // value makes it wait for the server's go-ahead first.
  for (const char* expect : {"Expect:", "Expect: 100-continue"}) {
    SCOPED_TRACE(expect);
    const auto answer = Curl("/g", {"-u", "good:pw", "-H", expect, "--data-binary", "@big"});
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(std::to_string(body.size()), answer.body);
  }
  // A client that waits for "100 Continue" gets the refusal instead and sends
  // nothing. (One that sends the body at once may see the connection reset
  // before it reads the answer.)
  const auto refused = Curl("/g", {"-u", "bad:pw", "-H", "Expect: 100-continue", "--data-binary", "@big"});
  EXPECT_EQ(403, refused.status);
}

TEST_F(WebserverTest, LifeCycle) {
  EchoResource echo("E");
  webserver server{create_webserver(m_port)};
  server.register_resource("/e", &echo);
  EXPECT_FALSE(server.is_running());
  // 7 is curl's exit code for a failed connection, as distinct from a server that answers with an
  // error status.
  EXPECT_EQ(7, Curl("/e").exitCode);  // nothing listens yet
  ASSERT_TRUE(server.start());
  EXPECT_FALSE(server.start());  // runs already
  EXPECT_EQ(201, Curl("/e").status);
  server.stop();
  // A second stop must do nothing.
  server.stop();
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(7, Curl("/e").exitCode);
  // The same object starts again on the same port, and "/e" is still registered without a new
  // call.
  ASSERT_TRUE(server.start());
  EXPECT_EQ(201, Curl("/e").status);

  // A blocking start returns once another thread stops the server.
  const kxtest::PortReservation other;
  // Takes a port of its own, since the first server is still listening on m_port.
  webserver blocking{create_webserver(other.Port())};
  // start(true) holds its thread until stop(), so it needs one besides the test's. The loop that
  // follows must see the server running before stop() is called: a stop() that came too early
  // would do nothing, and the join would then wait forever.
  std::thread starter([&] { blocking.start(true); });
  while (!blocking.is_running()) std::this_thread::yield();
  blocking.stop();
  starter.join();
}

TEST_F(WebserverTest, StartFailureCarriesTheReason) {
  // Listening, the holder keeps the server off even beside the reservation.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // Without SO_REUSEADDR the bind below would clash with the fixture's own reservation of the
  // port.
  ASSERT_EQ(0, ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  // The zeroed address is INADDR_ANY, so the holder takes the port on all local addresses.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(holder, 1));
  webserver server{create_webserver(m_port)};
  try {
    server.start();
    // Reached only when start() did not throw.
    ADD_FAILURE() << "started on a held port";
  } catch (const std::runtime_error& e) {
    // Part of the system's text for EADDRINUSE, "Address already in use", so the cause has to
    // reach the caller and not just the fact of a failure.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("in use")) << e.what();
  }
  EXPECT_FALSE(server.is_running());
  ::close(holder);
  // A failed start leaves the object usable: it starts as soon as the port is free.
  EXPECT_TRUE(server.start());
}

TEST_F(WebserverTest, ListensOnTheBindAddressOnly) {
  // The setter itself rejects host names and IPv6 addresses, before there is a server.
  EXPECT_THROW(create_webserver(m_port).bind_address("localhost"), std::invalid_argument);
  EXPECT_THROW(create_webserver(m_port).bind_address("::1"), std::invalid_argument);
  http_resource plain;
  // Both addresses belong to the loopback network 127/8, so one machine can play two. The server
  // lives for one pass of the loop and its destructor frees the port for the next.
  for (const std::string bound : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(bound);
    webserver server{create_webserver(m_port).bind_address(bound)};
    server.register_resource("/p", &plain);
    server.start();
    const std::string other = bound == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
    EXPECT_EQ(200, kxtest::Curl(m_dir.path(), Url("/p", "http", bound)).status);
    // A server bound to all addresses would answer here as well; exit code 7 shows that nothing
    // listens on the other one.
    EXPECT_EQ(7, kxtest::Curl(m_dir.path(), Url("/p", "http", other)).exitCode);
  }
}

TEST_F(WebserverTest, ServesHttps) {
  kxtest::TestCa ca;
  EchoResource echo("S");
  // A missing file is reported when the option is set, not when the server starts.
  EXPECT_THROW(create_webserver(m_port).use_ssl().https_mem_key(ca.Directory() + "/missing.key"),
               httpserver::file_access_exception);
  // A key that is not one fails the start, with libmicrohttpd's reason.
  webserver badKey{create_webserver(m_port).use_ssl().https_mem_key(ca.ServerCertFile()).https_mem_cert(
      ca.ServerCertFile())};
  // The certificate file can be read, so the setter accepts it as a key; only start() finds out
  // that it holds none.
  EXPECT_THROW(badKey.start(), std::runtime_error);
  EXPECT_FALSE(badKey.is_running());

  create_webserver params(m_port);
  params.use_ssl().https_mem_key(ca.ServerKeyFile()).https_mem_cert(ca.ServerCertFile()).max_threads(3);
  webserver server(params);
  server.register_resource("/s", &echo);
  server.start();

  const auto answer =
      kxtest::Curl(m_dir.path(), Url("/s?q=1", "https"), {"--cacert", ca.CaCertFile(), "-u", "u:p"});
  EXPECT_EQ(0, answer.exitCode);
  EXPECT_EQ(201, answer.status);
  EXPECT_EQ("S|GET|/s|?q=1|u|p|", answer.body);
  // Another trust anchor is refused; plain HTTP gets no HTTP answer.
  EXPECT_NE(0, kxtest::Curl(m_dir.path(), Url("/s", "https"), {"--cacert", ca.ServerKeyFile()}).exitCode);
  const auto plain = kxtest::Curl(m_dir.path(), Url("/s", "http"));
  EXPECT_NE(0, plain.exitCode);
  // Status 0 means curl read no HTTP status line at all.
  EXPECT_EQ(0, plain.status);

  // openssl s_client completes the handshake and sees the configured certificate.
  const std::string out = m_dir.path() + "/s_client.txt";
  // With -verify_return_error a failed verification ends the handshake with a nonzero exit code,
  // and -brief prints the short summary searched below.
  EXPECT_EQ(0, kxtest::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(m_port),
                                   "-CAfile", ca.CaCertFile(), "-verify_return_error", "-brief"},
                                  out));
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(std::string::npos, text.find("CN = localhost")) << text;
  EXPECT_NE(std::string::npos, text.find("Verification: OK")) << text;
}

// Many clients at once on a small pool (also run under ThreadSanitizer).
TEST_F(WebserverTest, ConcurrentRequests) {
  EchoResource echo("C");
  webserver server{create_webserver(m_port).max_threads(3)};
  server.register_resource("/c", &echo, true);
  server.start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  // Eight threads with 25 requests each make the 200 expected at the end. The path carries both
  // numbers, so a reply meant for another client is not counted as good.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        kxtest::LoopbackClient client(m_port, 5000);
        const std::string path = "/c/" + std::to_string(t) + "/" + std::to_string(i);
        // HTTP/1.0 without keep-alive, so the server closes the connection after its answer.
        client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
        const std::string reply = client.Read(1 << 16);
        // The bar after the path matters: without it "/c/1/2" would also match a reply for
        // "/c/1/20".
        if (reply.find("201") != std::string::npos && reply.find("C|GET|" + path + "|") != std::string::npos) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(200, good.load());
  EXPECT_EQ(200, echo.renders.load());
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`
// (any of 127/8); -1 when it cannot connect. The caller closes it.
int ConnectFrom(const std::string& source, std::uint16_t port) {
  // SOCK_CLOEXEC keeps child programs from inheriting the socket, which would hold the connection
  // open after the test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting sets the address that the server sees as the client's. Port 0 in
  // local lets the system choose a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until the server closes it (10 s at most).
std::string Receive(int fd) {
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // The 10000 ms limit each wait for more data; on a timeout or error the caller gets what has
    // arrived so far.
    if (::poll(&p, 1, 10000) != 1) return reply;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

// The answer to a GET of `path` on `fd`; "" when the server closed the
// connection first.
std::string Exchange(int fd, const std::string& path) {
  // "Connection: close" makes the server end the connection after the answer, so Receive returns
  // at once and not after its timeout.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test program. An fd of -1 fails here too and gives "".
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  return Receive(fd);
}

// The refusal lines given to the server's log.
struct RefusalLines {
  // The function keeps a pointer to this object, which must therefore outlive the server that
  // calls it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_lines.push_back(line);
    };
  }
  // Returns a copy made under the lock, so the caller can read it while further lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// One host up to its cap, another still served; then the total cap. Each
// episode of refusals is one log line naming the address and the limit.
TEST_F(WebserverTest, OneHostCannotTakeTheServerFromOthers) {
  EchoResource echo("E");
  RefusalLines log;
  webserver server{create_webserver(m_port).connection_limit(5).per_address_connection_limit(3).refusal_log(
      log.Sink())};
  server.register_resource("/e", &echo);
  ASSERT_TRUE(server.start());

  std::vector<int> held;
  // These connections send nothing; being open is enough to count towards the limits.
  for (int i = 0; i < 3; ++i) held.push_back(ConnectFrom("127.0.0.1", m_port));
  for (int i = 0; i < 2; ++i) {
    const int refused = ConnectFrom("127.0.0.1", m_port);
    // The connect itself succeeds, as the system completes it for a listening socket; the refusal
    // shows only as a close without an answer.
    ASSERT_GE(refused, 0);
    EXPECT_EQ("", Exchange(refused, "/e"));
    ::close(refused);
  }
  // Two refusals but one line, since both belong to the same episode.
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("from 127.0.0.1: it holds 3, the limit for one address"))
      << log.Lines()[0];
  // Another address is served meanwhile.
  const int other = ConnectFrom("127.0.0.2", m_port);
  EXPECT_EQ(0u, Exchange(other, "/e").find("HTTP/1.1 201"));
  ::close(other);

  // A connection of the first host ends: it is served again.
  ::close(held.back());
  // Removed so that the final loop does not close the same number again, which by then may belong
  // to another socket.
  held.pop_back();
  // The server learns of the close in its own time, so the request is repeated until it is served.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const int again = ConnectFrom("127.0.0.1", m_port);
    const bool served = Exchange(again, "/e").find("HTTP/1.1 201") == 0;
    ::close(again);
    return served;
  }));

  // Five open in all: a third address is refused, once logged.
  held.push_back(ConnectFrom("127.0.0.1", m_port));
  held.push_back(ConnectFrom("127.0.0.2", m_port));
  held.push_back(ConnectFrom("127.0.0.2", m_port));
  for (int i = 0; i < 2; ++i) {
    const int refused = ConnectFrom("127.0.0.3", m_port);
    EXPECT_EQ("", Exchange(refused, "/e"));
    ::close(refused);
  }
  const std::vector<std::string> lines = log.Lines();
  // One line for each episode: the first host's from above and this one.
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("127.0.0.3")) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find("5 are open, the limit in all")) << lines[1];
  for (int fd : held) ::close(fd);
}

// Descriptor numbers past select's 1,024 are served.
TEST_F(WebserverTest, ServesConnectionsAboveTheSelectLimit) {
  std::vector<int> files;
  // New descriptors get the lowest free number, so with these 1100 open the server's sockets and
  // the client's land above 1024.
  for (int i = 0; i < 1100; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Also fails when the process may not open that many files, as open() then returns -1.
  ASSERT_GT(files.back(), 1024);
  EchoResource echo("E");
  webserver server{create_webserver(m_port)};
  server.register_resource("/e", &echo);
  ASSERT_TRUE(server.start());
  const int fd = ConnectFrom("127.0.0.1", m_port);
  EXPECT_EQ(0u, Exchange(fd, "/e").find("HTTP/1.1 201"));
  ::close(fd);
  server.stop();
  for (int f : files) ::close(f);
}

// Both a chunked body and a length: 400 and the connection closed, the
// resource never asked.
TEST_F(WebserverTest, RefusesTheSmugglingShape) {
  EchoResource echo("E");
  webserver server{create_webserver(m_port)};
  server.register_resource("/e", &echo);
  ASSERT_TRUE(server.start());
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    kxtest::LoopbackClient client(m_port, 5000);
    // The two lengths disagree on where the body ends. By chunks it is 15 bytes long and the GET
    // after it is a request of its own; by Content-Length it is 40 bytes and ends inside that GET.
    ASSERT_TRUE(client.Send(std::string(method) +
                            " /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
                            "5\r\nhello\r\n0\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = client.Read(1 << 16);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 400")) << reply;
    // A 201 would mean that the trailing GET was taken for a request and answered.
    EXPECT_EQ(std::string::npos, reply.find("201")) << reply;
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(0, echo.renders.load());
  // Only the offending connection ends; a new one is served as usual.
  EXPECT_EQ(201, Curl("/e", {"--data-binary", "x"}).status);
}

// Refuses "busy" at once with headers of its own, ending the connection.
class BusyResource : public http_resource {
 public:
  std::shared_ptr<http_response> render_headers(const http_request& r) override {
    if (r.get_user() != "busy") return nullptr;
    auto answer = std::make_shared<http_response>("", 429);
    answer->add_header("Retry-After", "7");
    // Without this the connection would stay open under HTTP/1.1 and the server would go on to the
    // next request.
    answer->set_close();
    return answer;
  }
  std::shared_ptr<http_response> render(const http_request&) override {
    return std::make_shared<http_response>("ok", 200);
  }
};

TEST_F(WebserverTest, AnAnswerCarriesItsHeadersAndMayEndTheConnection) {
  BusyResource busy;
  webserver server{create_webserver(m_port)};
  server.register_resource("/b", &busy);
  ASSERT_TRUE(server.start());
  kxtest::LoopbackClient client(m_port, 5000);
  // "busy:x"; a second request on the same connection is never read.
  ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YnVzeTp4\r\n\r\n"
                          "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string reply = client.Read(1 << 16);
  EXPECT_EQ(0u, reply.find("HTTP/1.1 429")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\r\nRetry-After: 7\r\n")) << reply;
  // The second request has no credentials and would get 200 if it were read, so its absence shows
  // that the connection ended first.
  EXPECT_EQ(std::string::npos, reply.find("200")) << reply;
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(200, Curl("/b").status);
}

}  // namespace webserver_test
