/*
 * Runs KxHttpClient against loopback sockets and checks both ends of an exchange: the exact bytes
 * sent and what the client made of the reply. A typical test gives a CaptureServer a canned reply,
 * calls get() or post() on its port, then compares Request(), the stored status line and headers,
 * and the body left in getStream(). The server serves one client from its own thread, so each
 * exchange needs a fresh one. Further cases cover the read time-out, cancel() from a second
 * thread, an oversized header and an unconnected client.
 */
#include "KxHttpClient.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxHttpRequestUtils.h"
#include "KxNetworkException.h"
#include "KxUrl.h"
#include "MockServer.h"

namespace {

// Accepts one client on 127.0.0.1, keeps the request (header block and the
// body its Content-Length announces), then sends `reply` (unless `silent`)
// and closes.
class CaptureServer {
 public:
  explicit CaptureServer(std::string reply, bool silent = false) : m_reply(std::move(reply)), m_silent(silent) {
    m_listen = kxnettest::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at = kxnettest::Loopback(0);
    ::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(m_listen.Get(), 5);
    // Started only after listen(), so a client may connect as soon as the constructor returns; it
    // waits in the backlog until Serve accepts it.
    m_thread = std::thread([this] { Serve(); });
  }
  ~CaptureServer() {
    m_done = true;
    m_thread.join();
  }
  uint16_t Port() const { return kxnettest::LocalPort(m_listen.Get()); }
  // Until the whole request has arrived, or `ms` have passed.
  bool WaitForRequest(int ms) const {
    for (int i = 0; i < ms && !m_received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_received;
  }
  std::string Request() {
    // After the join m_request is complete and can be read without a lock. The empty thread put in
    // its place keeps the destructor's join valid. With a silent server this would block, as only
    // the destructor sets m_done.
    m_thread.join();
    m_thread = std::thread([] {});
    return m_request;
  }

 private:
  void Serve() {
    if (!kxnettest::WaitReadable(m_listen.Get(), 5000)) return;
    kxnettest::Fd client(::accept(m_listen.Get(), nullptr, nullptr));
    char buf[4096];
    size_t want = std::string::npos;
    while (m_request.size() < want && kxnettest::WaitReadable(client.Get(), 5000)) {
      ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      m_request.append(buf, static_cast<size_t>(n));
      size_t end = m_request.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = m_request.find("Content-Length: ");
        // Until the blank line is found `want` stays npos and reading goes on. The 4 is the CRLF
        // CRLF, the 16 the length of "Content-Length: ". A 7-byte form gives end + 4 + 7; without
        // that header find() returns npos, which is not below `end`, so the body counts as 0.
        want = end + 4 + (length < end ? std::stoul(m_request.substr(length + 16)) : 0);
      }
    }
    m_received = true;
    if (m_silent) {
      while (!m_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    kxnettest::SendAll(client.Get(), m_reply);
  }

  std::string m_reply;
  bool m_silent;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_received{false};
  kxnettest::Fd m_listen;
  std::string m_request;
  std::thread m_thread;
};

const KxTimePeriod kFive(0, 0, 0, 5);

std::string Body(KxBStream& stream) {
  std::string body;
  char buf[256];
  // Reads until the stream ends or fails, whatever length the headers announced.
  for (ssize_t n; (n = stream.Read(buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
  return body;
}

TEST(KxHttpClient, GetWritesTheMinimalRequest) {
  // The announced 13 does not match the 4-byte body on purpose of the check: headers are only
  // stored. The line without a colon must not stop X-V from being read, whose leading blanks go
  // while the trailing one stays.
  CaptureServer server("HTTP/1.0 200 OK\r\nContent-Length : 12\r\ncontent-length: 13\r\nNoColon\r\nX-V:  a b \r\n\r\nbody");
  KxHttpClient client(kFive);
  client.setProxyUsername("puser");  // no proxy in use: never sent
  client.setProxyPassword("ppass");
  client.get(KxUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/a/b?x=1"));
  EXPECT_EQ("GET /a/b?x=1 HTTP/1.0\r\nUser-Agent: Kestrion server 4.X\r\n\r\n", server.Request());
  EXPECT_EQ("HTTP/1.0 200 OK", client.getHttpResponse());
  std::string v;
  EXPECT_EQ("13", client.getResponseHeader("content-length", v));
  EXPECT_EQ("a b ", client.getResponseHeader("x-v", v));
  EXPECT_EQ("", client.getResponseHeader("X-V", v));
  EXPECT_EQ("body", Body(client.getStream()));
}

TEST(KxHttpClient, PostThroughAProxy) {
  CaptureServer proxy("HTTP/1.0 200 OK\r\n\r\n");
  KxHttpClient client("127.0.0.1", proxy.Port(), kFive, kFive, kFive);
  client.setUsername("u");
  client.setPassword("p");
  client.setProxyUsername("pu");
  client.setProxyPassword("pp");
  // The URL's host is never contacted: the request goes to the proxy.
  client.post(KxUrl("http://192.0.2.10:8080/form?x=1"), "a=1&b=2");
  // The 7 counts the bytes of "a=1&b=2"; dTpw is Base64 for "u:p" and cHU6cHA= for "pu:pp".
  EXPECT_EQ(
      "POST http://192.0.2.10:8080/form?x=1 HTTP/1.0\r\nUser-Agent: Kestrion server 4.X\r\nContent-Length: 7\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nAuthorization: Basic dTpw\r\n"
      "Proxy-Authorization: Basic cHU6cHA=\r\n\r\na=1&b=2",
      proxy.Request());
  EXPECT_TRUE(client.getUseProxy());
}

TEST(KxHttpClient, ProxyOnTheUrlHostIsBypassed) {
  CaptureServer server("HTTP/1.0 200 OK\r\n\r\n");
  // The proxy has the same address as the URL's host, so the client must use the URL's port rather
  // than port 1 and leave out the proxy user.
  KxHttpClient client("127.0.0.1", 1, kFive, kFive, kFive);
  client.setProxyUsername("pu");
  client.get(KxUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/direct"));
  EXPECT_EQ("GET /direct HTTP/1.0\r\nUser-Agent: Kestrion server 4.X\r\n\r\n", server.Request());
  EXPECT_FALSE(client.getUseProxy());
}

TEST(KxHttpClient, NonHttpReplyIsLeftUnread) {
  CaptureServer server("ICY 200 OK\r\nicy-name: x\r\n\r\nmp3");
  KxHttpClient client(kFive);
  client.get(KxUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/stream"));
  EXPECT_EQ("HTTP/1.0 200 OK", client.getHttpResponse());
  EXPECT_EQ("ICY 200 OK\r\nicy-name: x\r\n\r\nmp3", Body(client.getStream()));
}

TEST(KxHttpClient, ReadTimeOutAndCancel) {
  {
    // The other limits far beyond the read's: the time it took tells which
    // one ended the wait, however loaded the machine.
    const KxTimePeriod minute(0, 0, 1, 0);
    CaptureServer silent("", true);
    KxHttpClient client("", 0, minute, KxTimePeriod(0, 0, 0, 2), minute);
    auto start = std::chrono::steady_clock::now();
    try {
      client.get(KxUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/"));
      ADD_FAILURE() << "no time-out";
    } catch (const KxNetworkException& e) {
      EXPECT_STREQ("Timeout on read.", e.what());
    }
    double took = kxhttptest::SecondsSince(start);
    // The wait goes in one-second steps, and a 2 s limit is expected to end it only after about
    // three of them. The upper bound stays below the other limits' minute.
    EXPECT_GT(took, 2.8);
    EXPECT_LT(took, 30.0);
  }
  {
    // The cancel comes once the request is out, so the client is waiting
    // for the answer: a cancel before a request begins is not kept (each
    // request starts uncancelled).
    CaptureServer silent("", true);
    KxHttpClient client(kFive);
    std::atomic<bool> sent{false};
    auto cancelled = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      sent = silent.WaitForRequest(5000);
      cancelled = std::chrono::steady_clock::now();
      client.cancel();
    });
    try {
      client.get(KxUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/"));
      ADD_FAILURE() << "not canceled";
    } catch (const KxNetworkException& e) {
      EXPECT_STREQ("Error read was canceled.", e.what());
    }
    // `cancelled` is a plain variable that the other thread writes, so it may be read only after
    // this join.
    canceller.join();
    EXPECT_TRUE(sent);
    // Well under the 1 s step of the wait: the cancel wakes it.
    EXPECT_LT(kxhttptest::SecondsSince(cancelled), 0.9);
  }
}

TEST(KxHttpClient, ControlBytesInTheUrlStayInTheTarget) {
  CaptureServer server("HTTP/1.0 200 OK\r\n\r\n");
  KxHttpClient client(kFive);
  client.get(KxUrl("http://127.0.0.1:" + std::to_string(server.Port()) +
                   "/a%0d%0aX-Injected:%201%0d%0a%0d%0aGET%20/b%09c%7f"));
  // The URL's escapes come back with upper-case digits (%0d as %0D, %7f as %7F), and the request
  // still has just one header line.
  EXPECT_EQ("GET /a%0D%0AX-Injected:%201%0D%0A%0D%0AGET%20/b%09c%7F HTTP/1.0\r\nUser-Agent: Kestrion server 4.X\r\n\r\n",
            server.Request());
}

TEST(KxHttpClient, EndlessReplyHeaderIsRefused) {
  // Each padding line adds 109 bytes, and the loop stops only at twice the cap, well past the
  // limit.
  std::string reply = "HTTP/1.0 200 OK\r\n";
  while (reply.size() < 2 * KxHttpRequestUtils::kMaxHeaderBlock) reply += "X-Pad: " + std::string(100, 'p') + "\r\n";
  reply += "\r\nbody";
  CaptureServer server(reply);
  KxHttpClient client(kFive);
  EXPECT_THROW(client.get(KxUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/")), KxNetworkException);
}

TEST(KxHttpClient, AgainstTheCannedReplyServer) {
  MockServer mock("127.0.0.1", kFive, "HTTP/1.0 404 Not Found\r\nX-A: 1\r\n\r\nmissing");
  mock.Run();
  KxHttpClient client(kFive);
  // A 404 is no failure to the client: get() returns normally and the caller judges the status
  // line.
  client.get(KxUrl("http://127.0.0.1:" + std::to_string(mock.GetPort()) + "/x"));
  EXPECT_EQ("HTTP/1.0 404 Not Found", client.getHttpResponse());
  EXPECT_EQ("missing", Body(client.getStream()));
  mock.Wait();

  KxHttpClient unconnected(kFive);
  EXPECT_THROW(unconnected.getStream(), KxNetworkException);
  EXPECT_THROW(unconnected.writeRequest("GET", "", KxUrl("http://127.0.0.1/")), KxNetworkException);
}

}  // namespace
