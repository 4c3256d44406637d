#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace kxtest {

namespace {

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to report
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::size_t LoopbackServer::LineRequestEnd(std::string_view buffered) {
  std::size_t end = buffered.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

std::size_t LoopbackServer::HttpRequestEnd(std::string_view buffered) {
  std::size_t head = LineRequestEnd(buffered);
  if (head == 0) return 0;
  std::size_t length = 0;
  std::string_view headers = buffered.substr(0, head);
  static constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = headers.find("\r\n"); at != std::string_view::npos;
       at = headers.find("\r\n", at + 2)) {
    if (headers.size() - at >= kName.size() &&
        ::strncasecmp(headers.data() + at, kName.data(), kName.size()) == 0) {
      length = std::strtoul(std::string(headers.substr(at + kName.size(), 20)).c_str(), nullptr, 10);
      break;
    }
  }
  return buffered.size() >= head + length ? head + length : 0;
}

LoopbackServer::LoopbackServer(Mode mode, Framer framer) : m_mode(mode), m_framer(std::move(framer)) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw std::runtime_error("LoopbackServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m_listen);
    throw std::runtime_error("LoopbackServer: bind failed");
  }
  m_port = ntohs(addr.sin_port);
  // A bound socket that never listens answers a connect with a reset, and
  // keeps the port from being handed to anyone else meanwhile.
  if (m_mode == Mode::kRefuse) return;
  if (::listen(m_listen, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    ::close(m_listen);
    throw std::runtime_error("LoopbackServer: listen failed");
  }
  m_thread = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
  if (m_thread.joinable()) {
    char b = 0;
    (void)!::write(m_wake[1], &b, 1);
    m_thread.join();
  }
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
  ::close(m_listen);
}

void LoopbackServer::AddReply(std::string bytes, bool close) {
  std::lock_guard<std::mutex> g(m_lock);
  m_replies.push_back(Reply{std::move(bytes), close});
}

std::vector<std::string> LoopbackServer::Received() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_received;
}

bool LoopbackServer::Serve(Connection& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_received[c.index].append(buf, static_cast<std::size_t>(n));
  }
  if (m_mode == Mode::kSilent) return true;
  c.pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = m_framer(c.pending)) != 0;) {
    c.pending.erase(0, end);
    Reply reply;
    bool have = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_replies.empty()) {
        reply = std::move(m_replies.front());
        m_replies.pop_front();
        have = true;
      }
    }
    ++m_requests;
    if (!have) return false;
    SendAll(c.fd, reply.bytes);
    if (reply.close) return false;
  }
  return true;
}

void LoopbackServer::Run() {
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Serve the existing connections before the vector can grow.
    for (std::size_t i = conns.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      if (!Serve(conns[i])) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> g(m_lock);
        m_received.emplace_back();
        conns.push_back(Connection{fd, m_received.size() - 1, {}});
      }
    }
  }
  for (const Connection& c : conns) ::close(c.fd);
}

}  // namespace kxtest
