/*
 * Drives one IPv4 TCP connection with blocking socket calls. The constructor connects and keeps
 * the errno instead of throwing, so a test can assert on a refusal. Read and ReadUntil collect
 * chunks through ReadSome, which records why no more bytes came.
 */
#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kxtest {

LoopbackClient::LoopbackClient(std::uint16_t port, int readTimeoutMs, const std::string& address)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{readTimeoutMs / 1000, (readTimeoutMs % 1000) * 1000};
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  addr.sin_port = htons(port);
  m_connect = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
}

LoopbackClient::~LoopbackClient() { ::close(m_fd); }

bool LoopbackClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the test
    // process.
    ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool LoopbackClient::ReadSome(std::string& out) {
  char buf[4096];
  ssize_t r;
  do {
    r = ::recv(m_fd, buf, sizeof(buf), 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    m_closed = r == 0;
    m_lastErr = r == 0 ? 0 : errno;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(r));
  return true;
}

std::string LoopbackClient::Read(std::size_t n) {
  std::string out;
  // Chunks are appended whole, so the result can be longer than `n`.
  while (out.size() < n && ReadSome(out)) {
  }
  return out;
}

std::string LoopbackClient::ReadUntil(const std::string& suffix) {
  std::string out;
  // An empty suffix matches at once, before anything is read.
  while (!(out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0) &&
         ReadSome(out)) {
  }
  return out;
}

}  // namespace kxtest
