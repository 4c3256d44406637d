/*
 * Plays the remote peer for a network client under test. The listener gets a new Session for each
 * accepted connection; the Session buffers incoming bytes, has the framer cut complete requests
 * from them, and answers from the responder or, without one, from a reply queue shared by the
 * connections. Received bytes and queued replies are guarded by m_lock, since tests touch them
 * from other threads. In kRefuse mode there is no listener, just a bound socket.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kxtest {

class LoopbackServer::Session : public KxLoopbackListener::Session {
 public:
  Session(LoopbackServer& server, std::size_t index) : m_server(server), m_index(index) {}

  bool OnReadable(int fd) override {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    // Recorded before the mode check and the framing, so silent mode and incomplete requests show
    // up in Received() too.
    if (m_server.m_keep.load()) {
      std::lock_guard<std::mutex> g(m_server.m_lock);
      m_server.m_received[m_index].append(buf, static_cast<std::size_t>(n));
    }
    if (m_server.m_mode == Mode::kSilent) return true;
    m_pending.append(buf, static_cast<std::size_t>(n));
    // One recv may complete several requests, or none. If "1\r\nA\r\n" is followed by
    // "\r\n2\r\nB\r\n\r\n", the second call cuts off two requests of 8 bytes each; an unfinished
    // tail stays in m_pending.
    for (std::size_t end; (end = m_server.m_framer(m_pending)) != 0;) {
      const std::string request = m_pending.substr(0, end);
      m_pending.erase(0, end);
      Reply reply;
      bool have = false;
      // The responder runs without m_lock held, so it may itself call AddReply or Received without
      // deadlocking.
      if (m_server.m_responder) {
        reply.bytes = m_server.m_responder(request, reply.close);
        have = true;
      } else {
        std::lock_guard<std::mutex> g(m_server.m_lock);
        if (!m_server.m_replies.empty()) {
          reply = std::move(m_server.m_replies.front());
          m_server.m_replies.pop_front();
          have = true;
        }
      }
      // Counted before the reply goes out, so a client that has read its answer finds the request
      // already in Requests().
      ++m_server.m_requests;
      if (!have) return false;
      KxLoopbackListener::SendAll(fd, reply.bytes.data(), reply.bytes.size());
      if (reply.close) return false;
    }
    return true;
  }

 private:
  LoopbackServer& m_server;
  // An index and not a reference, because m_received may reallocate when another connection is
  // accepted.
  const std::size_t m_index;  // into m_received
  std::string m_pending;      // bytes not yet framed into a request
};

std::size_t LoopbackServer::LineRequestEnd(std::string_view buffered) {
  std::size_t end = buffered.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

std::size_t LoopbackServer::HttpRequestEnd(std::string_view buffered) {
  std::size_t head = LineRequestEnd(buffered);
  if (head == 0) return 0;
  std::size_t length = 0;
  std::string_view headers = buffered.substr(0, head);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it.
  static constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = headers.find("\r\n"); at != std::string_view::npos;
       at = headers.find("\r\n", at + 2)) {
    if (headers.size() - at >= kName.size() &&
        ::strncasecmp(headers.data() + at, kName.data(), kName.size()) == 0) {
      // The copy gives strtoul the terminating null that a string_view lacks; parsing skips
      // leading blanks and stops at the line's "\r".
      length = std::strtoul(std::string(headers.substr(at + kName.size(), 20)).c_str(), nullptr, 10);
      break;
    }
  }
  // Without a Content-Length the request ends with its head. With a 50-byte head and a length of
  // 4, the result is 0 until 54 bytes are buffered.
  return buffered.size() >= head + length ? head + length : 0;
}

LoopbackServer::LoopbackServer(Mode mode, Framer framer, const std::string& address)
    : LoopbackServer(mode, std::move(framer), Responder(), address) {}

LoopbackServer::LoopbackServer(Responder responder, Framer framer, const std::string& address)
    : LoopbackServer(Mode::kScripted, std::move(framer), std::move(responder), address) {}

LoopbackServer::LoopbackServer(Mode mode, Framer framer, Responder responder, const std::string& address)
    : m_mode(mode), m_framer(std::move(framer)), m_responder(std::move(responder)) {
  if (m_mode != Mode::kRefuse) {
    m_listener = std::make_unique<KxLoopbackListener>(0, [this] {
      std::lock_guard<std::mutex> g(m_lock);
      // The slot is added at accept time under the lock, which fixes the order and leaves an empty
      // entry for a connection that sends nothing.
      m_received.emplace_back();
      return std::make_unique<Session>(*this, m_received.size() - 1);
    }, address);
    m_port = m_listener->port();
    return;
  }
  // A bound socket that never listens answers a connect with a reset, and
  // keeps the port from being handed to anyone else meanwhile.
  m_refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname writes it back into addr.
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  if (m_refusing < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || ::bind(m_refusing, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(m_refusing, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when construction throws, so the socket has to be closed here.
    if (m_refusing >= 0) ::close(m_refusing);
    throw std::runtime_error("LoopbackServer: bind failed");
  }
  m_port = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
  m_listener.reset();
  if (m_refusing >= 0) ::close(m_refusing);
}

void LoopbackServer::AddReply(std::string bytes, bool close) {
  std::lock_guard<std::mutex> g(m_lock);
  m_replies.push_back(Reply{std::move(bytes), close});
}

std::vector<std::string> LoopbackServer::Received() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_received;
}

}  // namespace kxtest
