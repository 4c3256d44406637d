/*
 * Drives the HTTP server end to end over real sockets and compares replies with expected text; a
 * few tests call the handler map or the MIME lookup directly. The usual path is to build a server
 * on the temporary root with an idle time-out in seconds, add handlers, call Start, then send raw
 * request text. Handlers write status line, headers and body themselves and run on the server's
 * threads, so what they report back goes through atomics or a mutex. Those counters are declared
 * before the server, because handlers keep pointers or references to them until the server is
 * gone.
 */
#include "KxHttpServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxHttpRequest.h"
#include "KxNetworkException.h"
#include "KxTrace.h"
#include "LogCapture.h"
#include "TempCwd.h"
#include "WaitFor.h"

using kxhttptest::Exchange;
using kxhttptest::TestHttpServer;

namespace {

// Tests compare this text whole. The same reply answers an unknown path, a null handler and a path
// leading out of the root, so a client can't tell these apart.
const char kNotFound[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>HTTP 404 File not found</TITLE>"
    "</HEAD><BODY TEXT=BLACK BGCOLOR=WHITE>The requested file was not found</BODY></HTML>";

// Writes a fixed text as its reply.
class TextHandler : public KxHttpRequestHandler {
 public:
  explicit TextHandler(std::string text, std::atomic<int>* deleted = nullptr) : m_text(std::move(text)), m_deleted(deleted) {}
  ~TextHandler() override {
    // Lets a test see the moment the map frees a handler, on replacement or removal.
    if (m_deleted) ++*m_deleted;
  }
  void handleRequest(KxHttpRequest&, KxBStream& stream) override { stream << m_text; }

 private:
  std::string m_text;
  // May be null; otherwise the counter must outlive the handler.
  std::atomic<int>* m_deleted;
};

// Replies with what it saw of the request.
class EchoRequestHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest& request, KxBStream& stream) override {
    // Parts the request lacks come out empty: a GET without query or tag gives "GET||", while a
    // POST with both gives "POST|q=1&a=1&b=2|t".
    stream << "HTTP/1.0 200 OK\r\n\r\n"
           << request.getMethod() << "|" << request.getCgi().createCgiString(false, false, false, false) << "|"
           << request.getHeader("x-tag");
  }
};

// Writes part of a reply before it throws, so a test can tell whether output already in the stream
// still reaches the client.
class ThrowingHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    stream << "HTTP/1.0 200 OK\r\n\r\npartial";
    throw KxNetworkException("handler broke", 0);
  }
};

// Counts the requests that reach it.
class CountingHandler : public KxHttpRequestHandler {
 public:
  explicit CountingHandler(std::atomic<int>& count) : m_count(count) {}
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    ++m_count;
    stream << "HTTP/1.0 200 OK\r\n\r\ncounted";
  }

 private:
  // A reference, as the handler is owned by the server while the test reads the count; atomic
  // because requests may run on several threads.
  std::atomic<int>& m_count;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subdirectory, which leaves room in the temporary directory for files that lie
    // outside the root.
    root = tmp.path() + "/www";
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  }
  // `rel` must begin with a slash, since it is appended to the root as it stands.
  void Write(const std::string& rel, const std::string& text) { kxtest::WriteFile(root + rel, text); }
  std::string Get(TestHttpServer& server, const std::string& path) {
    return Exchange(server.Port(), "GET " + path + " HTTP/1.0\r\n\r\n");
  }

  kxtest::TempCwd tmp;
  std::string root;
};

TEST_F(HttpServerTest, MapAddsContentLength) {
  TestHttpServer server(root, 5);
  // The length goes in right after the status line, ahead of the handler's own headers: nine body
  // characters give "Content-Length: 9".
  server.addHandler("/page", new TextHandler("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n123456789"));
  // Without a blank line there is no head to add a length to, so the text passes through
  // unchanged.
  server.addHandler("/raw", new TextHandler("no header block here"));
  server.addHandler("/empty", new TextHandler("HTTP/1.0 204 No Content\r\nX-A: b\r\n\r\n"));
  server.addHandler(std::wstring(L"/wide"), new TextHandler("HTTP/1.0 200 OK\r\n\r\nw"));
  // A null handler is accepted here and behaves like a path with no handler.
  server.addHandler("/null", nullptr);
  server.Start();

  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 9\r\nContent-Type: text/html\r\n\r\n123456789", Get(server, "/page"));
  EXPECT_EQ("no header block here", Get(server, "/raw"));
  EXPECT_EQ("HTTP/1.0 204 No Content\r\nContent-Length: 0\r\nX-A: b\r\n\r\n", Get(server, "/empty"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nw", Get(server, "/wide"));
  // Handler paths match exactly: neither a longer path below "/page" nor another letter case finds
  // it.
  for (const char* path : {"/nothing", "/page/x", "/PAGE", "/null"}) EXPECT_EQ(kNotFound, Get(server, path)) << path;
}

// Works on the map alone, with a root that doesn't exist. The map owns its handlers: replacing or
// removing one deletes it, which the shared counter makes visible.
TEST(KxHttpRequestMap, TableOwnershipAndFailures) {
  std::atomic<int> deleted{0};
  KxHttpRequestMap map("/nonexistent-root");
  map.addHandler("/b", new TextHandler("x", &deleted));
  map.addHandler("/a", new TextHandler("y", &deleted));
  // Names come back sorted, though "/b" was added first.
  EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), map.enumerateFilenames());
  // Replacing "/a" deletes the old handler "y" at once, so the count is 1; removing "/b" later
  // makes it 2, and "z" stays in the table.
  map.addHandler("/a", new TextHandler("z", &deleted));
  EXPECT_EQ(1, deleted);
  EXPECT_FALSE(map.removeHandler("/never"));
  EXPECT_TRUE(map.removeHandler("/b"));
  EXPECT_EQ(2, deleted);
  EXPECT_EQ(nullptr, map.getHandler("/b"));
  EXPECT_NE(nullptr, map.getHandler("/a"));
}

TEST_F(HttpServerTest, NetworkExceptionFromHandlerSendsNothing) {
  TestHttpServer server(root, 5);
  server.addHandler("/boom", new ThrowingHandler);
  server.Start();
  // The server runs in this process, so its output can be captured; the capture has to begin
  // before the request is sent.
  testing::internal::CaptureStdout();
  std::string reply = Get(server, "/boom");
  std::string printed = testing::internal::GetCapturedStdout();
  // The "partial" text was written before the throw and is dropped, so a client gets either a
  // whole reply or none.
  EXPECT_EQ("", reply);
  EXPECT_EQ("handler broke\n", printed);
}

TEST_F(HttpServerTest, FileHandlerServesBelowTheRoot) {
  Write("/index.htm", "htm index");
  Write("/pic.png", "PNGDATA");
  // Needs a file system that tells letter cases apart; otherwise this would overwrite pic.png. The
  // upper-case extension has no known type, so its reply carries no Content-Type.
  Write("/PIC.PNG", "upper");
  Write("/noext", "n");
  Write("/zero.txt", "");
  ASSERT_EQ(0, ::mkdir((root + "/sub").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((root + "/empty").c_str(), 0755));
  // With both index files present index.html wins, while the root has only index.htm and shows the
  // fallback.
  Write("/sub/index.html", "sub html");
  Write("/sub/index.htm", "sub htm");
  // Outside the root: a sibling sharing the root's name as prefix, and a
  // link leading out.
  ASSERT_EQ(0, ::mkdir((root + "-private").c_str(), 0755));
  kxtest::WriteFile(root + "-private/secret.txt", "secret");
  kxtest::WriteFile(tmp.path() + "/outside.txt", "outside");
  ASSERT_EQ(0, ::symlink((tmp.path() + "/outside.txt").c_str(), (root + "/link.txt").c_str()));
  // The only index file of /empty is a link out of the root, so the directory must answer as if it
  // had none.
  ASSERT_EQ(0, ::symlink((tmp.path() + "/outside.txt").c_str(), (root + "/empty/index.html").c_str()));

  TestHttpServer server(root, 5);
  server.Start();
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nhtm index", Get(server, "/"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nsub html", Get(server, "/sub"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 7\r\n\r\nPNGDATA", Get(server, "/pic.png"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nupper", Get(server, "/PIC.PNG"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nn", Get(server, "/noext"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", Get(server, "/zero.txt"));
  // The paths cover a plain, an encoded and a nested way up. Comparing the root as a bare string
  // prefix would accept "/www-private", because it starts with "/www"; the links need their target
  // checked, not just their name.
  for (const char* path : {"/missing", "/empty", "/link.txt", "/../www-private/secret.txt",
                           "/..%2fwww-private/secret.txt", "/sub/../../www-private/secret.txt"})
    EXPECT_EQ(kNotFound, Get(server, path)) << path;

  // The root without index files.
  ::unlink((root + "/index.htm").c_str());
  // A directory without an index file is answered as missing, not with a listing.
  EXPECT_EQ(kNotFound, Get(server, "/"));
}

// A blocking open of a FIFO for reading waits for a writer, so serving one like a file could hold
// a worker for good. Covers a FIFO asked for by name and one standing in as a directory's index.
TEST_F(HttpServerTest, FifoInTheRootIsNotFound) {
  ASSERT_EQ(0, ::mkfifo((root + "/pipe").c_str(), 0644));
  ASSERT_EQ(0, ::mkdir((root + "/fifodir").c_str(), 0755));
  ASSERT_EQ(0, ::mkfifo((root + "/fifodir/index.html").c_str(), 0644));
  TestHttpServer server(root, 5);
  server.Start();
  for (const char* path : {"/pipe", "/fifodir"}) {
    // The reply is kept and compared only after both FIFOs have been opened and closed, so a
    // failing check doesn't leave a worker blocked.
    std::string reply = Get(server, path);
    // A worker stuck opening or reading the FIFO is set free before the check.
    for (const char* fifo : {"/pipe", "/fifodir/index.html"}) ::close(::open((root + fifo).c_str(), O_RDWR));
    EXPECT_EQ(kNotFound, reply) << path;
  }
}

// The lookup takes the bare lower-case extension. The output string is overwritten in each case:
// an unknown extension clears it, so no earlier type is left behind.
TEST(KxDefaultHttpRequestHandler, MimeTypes) {
  std::string type = "stale";
  KxDefaultHttpRequestHandler::getMimeType("htm", type);
  EXPECT_EQ("text/html", type);
  for (const char* ext : {".htm", "HTM", "", "exe"}) {
    KxDefaultHttpRequestHandler::getMimeType(ext, type);
    EXPECT_EQ("", type) << ext;
  }
}

TEST_F(HttpServerTest, SilentClientIsResetAfterTheIdleTimeOut) {
  TestHttpServer server(root, 1);
  server.Start();
  kxnettest::Fd fd = kxnettest::TcpClient(server.Port());
  auto start = std::chrono::steady_clock::now();
  // The client sends nothing at all; -1 stands for a reset, unlike the orderly end that other
  // tests read as an empty reply.
  EXPECT_EQ(-1, kxnettest::RecvAfterClose(fd.Get(), 5000));
  double took = kxhttptest::SecondsSince(start);
  // The lower bound shows that the server waited for its one-second time-out rather than closing
  // at once; the upper bound leaves slack for a slow machine.
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 3.0);
}

TEST_F(HttpServerTest, ClientStoppingMidHeaderIsDropped) {
  TestHttpServer server(root, 1);
  server.Start();
  kxnettest::Fd fd = kxnettest::TcpClient(server.Port());
  // The blank line that ends the head is missing, so the request is incomplete and gets no answer,
  // not even an error.
  ASSERT_TRUE(kxnettest::SendAll(fd.Get(), "GET / HTTP/1.0\r\nX-A: 1\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", kxhttptest::RecvAll(fd.Get(), 5000));
  EXPECT_LT(kxhttptest::SecondsSince(start), 3.0);
}

// The idle time-out starts again with each byte, so it can't stop a client that keeps sending. The
// deadline covers the whole request however steadily bytes arrive.
TEST_F(HttpServerTest, TricklingClientIsClosedAtTheRequestDeadline) {
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 1);
  EXPECT_EQ(2u, server.GetRequestDeadline());  // twice the idle time-out
  server.SetRequestDeadline(2);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  // Every byte comes well within the idle time-out; the request never ends.
  std::vector<kxnettest::Fd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(kxnettest::TcpClient(server.Port()));
    // The header line is left open, so each "x" sent later extends it and the head never
    // completes.
    ASSERT_TRUE(kxnettest::SendAll(clients.back().Get(), "GET /count HTTP/1.0\r\nX-Slow: "));
  }
  int open = static_cast<int>(clients.size());
  std::vector<bool> closed(clients.size(), false);
  // At 200 ms a tick the loop gives up after about 20 seconds, ten times the deadline.
  for (int tick = 0; tick < 100 && open > 0; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < clients.size(); ++i) {
      if (closed[i]) continue;
      // A close shows up as a failed send or as a readable socket. The server sends no answer
      // here, so readable can only mean the end of the connection.
      if (!kxnettest::SendAll(clients[i].Get(), "x") || kxnettest::WaitReadable(clients[i].Get(), 0)) {
        closed[i] = true;
        --open;
      }
    }
  }
  EXPECT_EQ(0, open);  // closed by the server, not by the end of the loop
  for (auto& fd : clients) EXPECT_EQ("", kxhttptest::RecvAll(fd.Get(), 1000));
  // Polled, because KxRequestDeadlines::Run calls Expire before it raises its count: a client may
  // see the close while the counter still lags.
  EXPECT_TRUE(kxtest::WaitFor([&] { return server.GetExpiredRequests() == 3; }));
  EXPECT_EQ(0, dispatched);
  // A request that arrives in time is served as before.
  EXPECT_NE(std::string::npos, Get(server, "/count").find("counted"));
}

TEST_F(HttpServerTest, PostBodies) {
  TestHttpServer server(root, 5);
  server.addHandler("/form", new EchoRequestHandler);
  server.Start();
  // Cuts off the head; the reply must contain a blank line.
  auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  // The query's fields come before those of the body, and X-Tag is found under its lower-case
  // name.
  EXPECT_EQ("POST|q=1&a=1&b=2|t",
            body(Exchange(server.Port(), "POST /form?q=1 HTTP/1.0\r\nX-Tag: t\r\nContent-Length: 7\r\n\r\na=1&b=2")));
  // Without a Content-Length the body is not read, so its fields are absent.
  EXPECT_EQ("POST||", body(Exchange(server.Port(), "POST /form HTTP/1.0\r\n\r\na=1&b=2")));
  // 131073 is one more than 128 * 1024.
  std::string big(131073, 'x');
  // A body past the cap, or one the head frames two ways, is refused unanswered.
  EXPECT_EQ("", Exchange(server.Port(), "POST /form HTTP/1.0\r\nContent-Length: 131073\r\n\r\na=" + big));
  // 4294967299 is 2^32 + 3 and would pass as 3 if cut to 32 bits. The second entry smuggles in
  // another header line, giving lengths 3 and 5; the last two are not plain digits.
  for (const char* length : {"4294967299", "3\r\nContent-Length: 5", "3x", "-3"})
    EXPECT_EQ("", Exchange(server.Port(), std::string("POST /form HTTP/1.0\r\nContent-Length: ") + length + "\r\n\r\na=1&b")) << length;
  // A GET is answered, but its body is not taken as form data.
  EXPECT_EQ("GET||", body(Exchange(server.Port(), "GET /form HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1")));
}

TEST_F(HttpServerTest, ChunkedWithContentLengthIsRefusedWith400AndNeverDispatched) {
  // The request-smuggling shape: two readers would frame the body two ways.
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 5);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  const std::string refused = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Varies what a check could miss: the order of the two headers, the letter case of the name,
  // extra spaces with chunked last in a list, and a GET whose length is 0.
  for (const char* head : {"POST /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
                           "POST /count HTTP/1.1\r\nContent-Length: 4\r\ntransfer-encoding:  gzip, chunked\r\n\r\n",
                           "GET /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"}) {
    // A chunked reader ends the body at the "0" chunk and takes the text after it for a second
    // request. The exact comparison shows one refusal and no answer to that inner GET.
    EXPECT_EQ(refused, Exchange(server.Port(), std::string(head) + "0\r\n\r\nGET /count HTTP/1.1\r\n\r\n")) << head;
  }
  EXPECT_EQ(0, dispatched);
  // The same handler with a plain length is served, so the refusals above come from the framing.
  EXPECT_NE(std::string::npos,
            Exchange(server.Port(), "POST /count HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1").find("counted"));
}

TEST_F(HttpServerTest, BodyCutShortNeverReachesTheHandler) {
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 30);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  // The client ends its side before the declared length: closed unanswered,
  // at once rather than at the idle time-out.
  const auto start = std::chrono::steady_clock::now();
  // Sends 0, 3 and 6 of the 7 declared bytes. Even a body that looks like a complete form, such as
  // "a=1", counts as cut.
  for (const char* body : {"", "a=1", "a=1&b="})
    EXPECT_EQ("", kxhttptest::ExchangeFrom("127.0.0.1", server.Port(),
                                           std::string("POST /count HTTP/1.0\r\nContent-Length: 7\r\n\r\n") + body))
        << body;
  // All three exchanges together must finish well below the 30-second idle time-out.
  EXPECT_LT(kxhttptest::SecondsSince(start), 10.0);
  EXPECT_EQ(0, dispatched);
  EXPECT_NE(std::string::npos, kxhttptest::ExchangeFrom("127.0.0.1", server.Port(),
                                                        "POST /count HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2")
                                   .find("counted"));
}

TEST_F(HttpServerTest, TricklingHeadIsClosedAtTheHeadDeadline) {
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 60);
  // Idle time-out 60, request deadline 120 and head deadline 1 lie far apart, so the time of a
  // close tells which of them caused it.
  server.SetHeadDeadline(1);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  // One byte every 100 ms passes the idle time-out and, before the head
  // deadline, held a worker for the whole request deadline (120 s).
  kxnettest::Fd head = kxnettest::TcpClient(server.Port());
  ASSERT_TRUE(kxnettest::SendAll(head.Get(), "GET /count HTTP/1.0\r\nX-Slow: "));
  // Once the head is in, a body may take longer than the head deadline.
  kxnettest::Fd body = kxnettest::TcpClient(server.Port());
  // Twenty bytes at one per 100 ms take at least two seconds, twice the head deadline, so this
  // request succeeds only if that deadline ends with the head.
  ASSERT_TRUE(kxnettest::SendAll(body.Get(), "POST /count HTTP/1.0\r\nContent-Length: 20\r\n\r\n"));
  // Until the head is closed and the body has taken at least two seconds.
  // The deadlines follow the steady clock (socket waits do); the only limit
  // here is half the request deadline, so a head closed within it was closed
  // by its own deadline, however slow the machine.
  const auto start = std::chrono::steady_clock::now();
  bool headClosed = false;
  // Runs until both have happened, so the body keeps arriving while the other client is being
  // closed.
  for (int bodyBytes = 0; !headClosed || bodyBytes < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!headClosed && (!kxnettest::SendAll(head.Get(), "x") || kxnettest::WaitReadable(head.Get(), 0))) {
      headClosed = true;
    }
    ASSERT_LT(kxhttptest::SecondsSince(start), server.GetRequestDeadline() / 2.0) << "the head is still open";
    if (bodyBytes < 20) {
      ASSERT_TRUE(kxnettest::SendAll(body.Get(), "x"));
      ++bodyBytes;
    }
  }
  EXPECT_EQ("", kxhttptest::RecvAll(head.Get(), 1000));
  EXPECT_NE(std::string::npos, kxhttptest::RecvAll(body.Get()).find("counted"));
  EXPECT_EQ(1, dispatched);
  // Only the slow head expired; the body's request was taken off the watch without counting.
  EXPECT_EQ(1u, server.GetExpiredRequests());
}

TEST_F(HttpServerTest, OneClientAddressCannotHoldEveryConnection) {
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 60);
  server.SetMaxConnectionsPerClient(2);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  const std::string get = "GET /count HTTP/1.0\r\n\r\n";
  // These connections send nothing and stay open, so each holds a place for up to the 60-second
  // idle time-out.
  std::vector<kxnettest::Fd> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(kxhttptest::TcpClientFrom("127.0.0.1", server.Port()));
    ASSERT_GE(silent.back().Get(), 0);
  }
  // The next from that address is closed at once, again and again with one
  // warning; another host is served.
  kxtest::LogCapture log(GetLoggerName(server.Port()));
  // The server may not have counted both silent connections yet, and until then a request can
  // still be served. An empty reply marks the first refusal.
  ASSERT_TRUE(kxtest::WaitFor([&] { return kxhttptest::ExchangeFrom("127.0.0.1", server.Port(), get).empty(); }));
  EXPECT_EQ("", kxhttptest::ExchangeFrom("127.0.0.1", server.Port(), get));
  // At least two, not exactly two: the polling above may have been refused, and the call after it
  // adds another.
  EXPECT_GE(server.GetRefusedPerClient(), 2u);
  auto warnings = [&] {
    size_t n = 0;
    for (const std::string& line : log.Lines()) n += line == "Connection refused: 127.0.0.1 holds 2 connections";
    return n;
  };
  // Each refusal is counted, but only the first of an episode is logged, which
  // KxPeerConnectionLimit::Acquire reports through firstRefusal.
  EXPECT_EQ(1u, warnings());
  // Another loopback address counts as a different client and has its own places.
  EXPECT_NE(std::string::npos, kxhttptest::ExchangeFrom("127.0.0.2", server.Port(), get).find("counted"));
  // A place comes free when one of them ends; served again, the address's
  // next refusal is a new episode.
  silent.pop_back();
  // Polled, since the server has to notice the close before the lease is returned. Being served
  // also ends the episode, which allows the second warning below.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    return kxhttptest::ExchangeFrom("127.0.0.1", server.Port(), get).find("counted") != std::string::npos;
  }));
  // Takes the freed place again, so the address is back at its cap of 2.
  silent.push_back(kxhttptest::TcpClientFrom("127.0.0.1", server.Port()));
  ASSERT_TRUE(kxtest::WaitFor([&] { return kxhttptest::ExchangeFrom("127.0.0.1", server.Port(), get).empty(); }));
  EXPECT_EQ(2u, warnings());
}

// A client that saw its answer end may open the next connection at once: the
// closed one no longer counts against its address.
TEST_F(HttpServerTest, AClosedConnectionFreesItsPlaceBeforeTheClientSeesTheEnd) {
  std::atomic<int> dispatched{0};
  TestHttpServer server(root, 60);
  server.SetMaxConnectionsPerClient(1);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  const std::string get = "GET /count HTTP/1.0\r\n\r\n";
  // With a cap of 1 each round needs the place of the round before. If it were given back only
  // after the client sees the end, some of the 300 rapid reconnects would be refused.
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(std::string::npos, kxhttptest::ExchangeFrom("127.0.0.1", server.Port(), get).find("counted")) << i;
  }
  EXPECT_EQ(0u, server.GetRefusedPerClient());
}

TEST_F(HttpServerTest, OversizedHeaderBlockIsRefused) {
  std::atomic<int> deleted{0};
  TestHttpServer server(root, 5);
  server.addHandler("/", new TextHandler("HTTP/1.0 200 OK\r\n\r\nserved", &deleted));
  server.Start();
  std::string request = "GET / HTTP/1.0\r\n";
  std::string pad(8000, 'p');
  while (request.size() < 300 * 1024) request += "X-Pad: " + pad + "\r\n";
  request += "\r\n";
  kxnettest::Fd fd = kxnettest::TcpClient(server.Port());
  // The result is ignored, because a failed send is an expected outcome here.
  kxnettest::SendAll(fd.Get(), request);  // the server may stop reading early
  EXPECT_EQ("", kxhttptest::RecvAll(fd.Get()));
  // One endless line is cut off as well.
  kxnettest::Fd endless = kxnettest::TcpClient(server.Port());
  // This header line never ends, so a size check made only on completed lines would not fire; the
  // cap has to count bytes as they come in.
  kxnettest::SendAll(endless.Get(), "GET / HTTP/1.0\r\nX-Long: " + std::string(500 * 1024, 'l'));
  EXPECT_EQ("", kxhttptest::RecvAll(endless.Get()));
  // A header block under the cap is served.
  EXPECT_NE(std::string::npos, Get(server, "/").find("served"));
}

// Blocks its request until released, to show the destructor waits for it.
class SlowHandler : public KxHttpRequestHandler {
 public:
  SlowHandler(std::atomic<bool>& entered, std::atomic<bool>& finished) : m_entered(entered), m_finished(finished) {}
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    // Set before the sleep, so the test knows the request is inside the handler; m_finished is set
    // last, after the reply is written.
    m_entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stream << "HTTP/1.0 200 OK\r\n\r\nslow";
    m_finished = true;
  }

 private:
  std::atomic<bool>& m_entered;
  std::atomic<bool>& m_finished;
};

TEST_F(HttpServerTest, DestructionWaitsForTheThreadAndRequests) {
  std::atomic<bool> entered{false}, finished{false};
  // Lives outside the server's scope, so the client is still connected while the destructor runs
  // and its closing can't be what ends the request.
  kxnettest::Fd fd;
  {
    TestHttpServer server(root, 5);
    server.addHandler("/slow", new SlowHandler(entered, finished));
    server.Start();
    fd = kxnettest::TcpClient(server.Port());
    ASSERT_TRUE(kxnettest::SendAll(fd.Get(), "GET /slow HTTP/1.0\r\n\r\n"));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(server.GetRunning());
  }
  // The handler sleeps 300 ms after `entered`, so this holds right after the scope only if the
  // destructor waited for it.
  EXPECT_TRUE(finished);
}

// Makes the base's m_counter readable, so a test can wait until connections have really been
// accepted.
class AcceptCountingServer : public TestHttpServer {
 public:
  using TestHttpServer::TestHttpServer;
  std::uint64_t Accepted() const { return m_counter; }
};

TEST_F(HttpServerTest, StopNeverDispatchesACutRequest) {
  std::atomic<int> dispatched{0};
  AcceptCountingServer server(root, 30);
  server.addHandler("/count", new CountingHandler(dispatched));
  server.Start();
  std::vector<kxnettest::Fd> clients;
  // Cut at three points: inside the headers, right after the request line, and in the body with 3
  // of 9 bytes sent.
  const char* cut[] = {"GET /count HTTP/1.0\r\nX-A: 1\r\n", "GET /count HTTP/1.0\r\n",
                       "POST /count HTTP/1.0\r\nContent-Length: 9\r\n\r\na=1"};
  for (const char* head : cut) {
    clients.push_back(kxnettest::TcpClient(server.Port()));
    ASSERT_TRUE(kxnettest::SendAll(clients.back().Get(), head));
  }
  // Stop must find all three accepted; one still waiting in the listen queue would show nothing
  // about cut requests.
  ASSERT_TRUE(kxtest::WaitFor([&] { return server.Accepted() == std::size(cut); }));
  server.Stop();
  // Stop ends the reads early, and that must not pass for the end of a request: no client gets a
  // reply.
  for (auto& fd : clients) EXPECT_EQ("", kxhttptest::RecvAll(fd.Get()));
  EXPECT_EQ(0, dispatched);
}

// Collects trace records.
class RecordingTrace : public KxTrace {
 public:
  // Turned on so that requests produce their trace records.
  bool isTraceEnabled() const override { return true; }
  KxLineStatus dataTraceStr(const std::string& text, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text += text;
    return eKX_SUCCESS;
  }
  KxLineStatus dataTrace(const char* buffer, unsigned long bytes, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.append(buffer, bytes);
    return eKX_SUCCESS;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

class TracingHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest& request, KxBStream& stream) override {
    request.trace("blockpage");
    stream << "HTTP/1.0 200 OK\r\n\r\ntraced";
  }
};

// Sets a cookie in a reply head written in two pieces.
class CookieHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    // The break falls inside the header name: "Set-Coo" and then "kie". Masking that looked at
    // each written piece by itself would miss this cookie.
    stream << "HTTP/1.0 302 Moved\r\nLocation: /next\r\nSet-Coo";
    stream.Flush();
    stream << "kie: kx-override=0123456789abcdef; HttpOnly\r\nset-cookie: b=c00k1e\r\n\r\nSet-Cookie: body";
  }
};

// Requests with a trace, as a block-page server makes them.
class TracingServer : public TestHttpServer {
 public:
  TracingServer(const std::string& root, KxTrace& trace) : TestHttpServer(root, 1), m_trace(trace) {}
  // Stops the server while this class is still whole: the accept path calls the CreateConnection
  // override, which uses m_trace, and after this destructor neither is available.
  ~TracingServer() override { Stop(); }
  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override {
    // Ownership leaves with the raw pointer, so the receiver of the connection has to free it.
    return std::make_unique<KxHttpRequest>(socket, m_map, &m_trace, m_timeout).release();
  }

 private:
  // Must outlive the server, so the test declares its trace first.
  KxTrace& m_trace;
};

TEST_F(HttpServerTest, TraceRedactsSecrets) {
  RecordingTrace trace;
  TracingServer server(root, trace);
  server.addHandler("/t", new TracingHandler);
  server.Start();
  // Mixes a readable field with secret ones, among them a capitalised name and one where the key
  // word is only part of the name.
  std::string form = "user=bob&Password=hunter2&newpwd=swordfish&kx-credentials=b3BlbjE";
  std::string reply = Exchange(server.Port(),
                               "POST /t?x=1 HTTP/1.0\r\nAuthorization: Basic Ym9iOmh1bnRlcjI=\r\nCookie: sid=abc123\r\n"
                               "Content-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_NE(std::string::npos, reply.find("traced"));
  std::string text = trace.Text();
  EXPECT_NE(std::string::npos, text.find("Module: blockpage\nThread ID: ")) << text;
  // User and x stay readable and only values are masked. The hyphen in kx-credentials appears as
  // %2D because the CGI data is written encoded.
  EXPECT_NE(std::string::npos, text.find("\nHTTP METHOD: POST\nRequested File: /t\nCGI Data: "
                                         "x=1&user=bob&Password=****&newpwd=****&kx%2Dcredentials=****\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Authorization: ****\r\n"));
  EXPECT_NE(std::string::npos, text.find("Cookie: ****\r\n"));
  for (const char* secret : {"hunter2", "swordfish", "Ym9iOmh1bnRlcjI", "abc123", "b3BlbjE"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;

  // The request line's query, a Base64 wrapper and continued header lines.
  const std::string wrapped = KxBase64Decoder::encode("user=bob&pass=opensesame", false);
  // The line starting with a tab continues the Cookie header, so its value has to be masked too.
  // These secrets differ from the first request's, because the trace text accumulates.
  reply = Exchange(server.Port(), "GET /t?password=hunter2x&pwd=swordfishx&kx-encdata=" + wrapped +
                                      " HTTP/1.0\r\nCookie: a=1;\r\n\tsid=cont1nued\r\nX-Auth-Token: tok3n\r\n"
                                      "Cookie2: c00kie2\r\nSet-Cookie: setc00kie\r\nX-Other: shown\r\n\r\n");
  EXPECT_NE(std::string::npos, reply.find("traced"));
  text = trace.Text();
  EXPECT_NE(std::string::npos, text.find("GET /t?password=****&pwd=****&kx-encdata=" +
                                         KxBase64Decoder::encode("user=bob&pass=****", false) + " HTTP/1.0\r\n"))
      << text;
  // An ordinary header stays readable, so masking is selective.
  EXPECT_NE(std::string::npos, text.find("X-Other: shown\r\n"));
  for (const char* secret : {"hunter2x", "swordfishx", "opensesame", "cont1nued", "tok3n", "c00kie2", "setc00kie",
                             wrapped.c_str()})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;

  // A reply's cookies go to the client whole and to the trace masked.
  server.addHandler("/cookie", new CookieHandler);
  reply = Exchange(server.Port(), "GET /cookie HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, reply.find("kx-override=0123456789abcdef")) << reply;
  text = trace.Text();
  EXPECT_NE(std::string::npos, text.find("Location: /next\r\nSet-Cookie:*")) << text;
  // After the blank line the text is body, so it stays as written even though it looks like a
  // cookie header.
  EXPECT_NE(std::string::npos, text.find("\r\n\r\nSet-Cookie: body")) << text;
  for (const char* secret : {"0123456789abcdef", "c00k1e"}) EXPECT_EQ(std::string::npos, text.find(secret)) << secret;

  // The idle record: nothing parsed yet.
  kxnettest::Fd fd = kxnettest::TcpClient(server.Port());
  // Relies on the one-second time-out set by TracingServer; the connection sends nothing and is
  // reset.
  EXPECT_EQ(-1, kxnettest::RecvAfterClose(fd.Get(), 5000));
  EXPECT_NE(std::string::npos,
            trace.Text().find("Module: KxHttpRequest: idle connection closed\nThread ID: "));
}

}  // namespace
