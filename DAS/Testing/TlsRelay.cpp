/*
 * Puts TLS in front of a plain loopback peer. The constructor loads the certificate, listens and
 * starts the acceptor thread, which starts a Relay thread for each connection; that thread does
 * the handshake, connects to the target and copies bytes both ways until one side ends. m_mutex
 * guards the socket and thread lists, which the destructor uses to wake blocked relays before it
 * joins them.
 */
#include "TlsRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kxtest {

namespace {

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// send may take just part of the buffer, so this repeats until all n bytes are gone or an error
// occurs.
bool SendAllPlain(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

TlsRelay::TlsRelay(std::uint16_t target, const std::string& certFile, const std::string& keyFile)
    : m_target(target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TlsRelay: the certificate or key cannot be used");
  }
  m_ctx = ctx;
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back into addr.
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (m_listen >= 0) ::close(m_listen);
    SSL_CTX_free(ctx);
    throw std::runtime_error("TlsRelay: cannot listen");
  }
  m_port = ntohs(addr.sin_port);
  // Started last, because AcceptLoop and Relay use the context and the listening socket set up
  // above.
  m_acceptor = std::thread(&TlsRelay::AcceptLoop, this);
}

TlsRelay::~TlsRelay() {
  // Must be set before the listening socket is shut down: the accept that then fails checks it to
  // tell the end from a passing error.
  m_stopping = true;
  ::shutdown(m_listen, SHUT_RDWR);
  // Once the acceptor has ended, no further relay can be added to the lists.
  m_acceptor.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Shut down but not closed: the relay threads still use these sockets and close them
    // themselves.
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    relays.swap(m_relays);
  }
  // Joined without the mutex, which each relay needs for its own cleanup.
  for (auto& t : relays) t.join();
  ::close(m_listen);
  SSL_CTX_free(Ctx(m_ctx));
}

void TlsRelay::AcceptLoop() {
  while (!m_stopping) {
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (m_stopping) return;
      continue;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_fds.push_back(fd);
    m_relays.emplace_back(&TlsRelay::Relay, this, fd);
  }
}

void TlsRelay::Relay(int fd) {
  // TLS writes go through the plain socket: a client that leaves while its
  // answer is relayed (or before the close-notify) must fail the write with
  // EPIPE, not raise SIGPIPE and end the whole test program. A signal left
  // pending on this thread goes with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(Ctx(m_ctx));
  SSL_set_fd(ssl, fd);
  int plain = -1;
  if (SSL_accept(ssl) == 1) {
    ++m_handshakes;
    plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_target);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_fds.push_back(plain);
    }
    if (::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char buf[16384];
      for (;;) {
        // Bytes TLS already holds are handed on before waiting again.
        if (SSL_pending(ssl) == 0) {
          pollfd fds[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
          // The one-second limit lets a relay notice m_stopping even if it added its plain socket
          // after the destructor had gone through m_fds.
          if (::poll(fds, 2, 1000) < 0) break;
          if (m_stopping) break;
          if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          }
          if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (!SendAllPlain(plain, buf, static_cast<size_t>(n))) break;
      }
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard<std::mutex> g(m_mutex);
  // Removing the entry and closing the socket under one lock keeps the destructor from shutting
  // down a number that has since been reused.
  for (int* f : {&fd, &plain}) {
    if (*f < 0) continue;
    for (auto it = m_fds.begin(); it != m_fds.end(); ++it)
      if (*it == *f) {
        m_fds.erase(it);
        break;
      }
    ::close(*f);
  }
}

}  // namespace kxtest
