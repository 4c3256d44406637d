#ifndef KXTEST_TLSRELAY_H
#define KXTEST_TLSRELAY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// A TLS front for a plain loopback test peer: accepts TLS on a free port of
// 127.0.0.1 with the given certificate and key (a TestCa's server files),
// and relays each connection's plain bytes to 127.0.0.1:`target` and back.
// One thread per connection; the destructor closes everything and joins.
class TlsRelay {
 public:
  TlsRelay(std::uint16_t target, const std::string& certFile, const std::string& keyFile);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  std::uint16_t Port() const { return m_port; }
  // Connections whose TLS handshake succeeded.
  int Handshakes() const { return m_handshakes.load(); }

 private:
  void AcceptLoop();
  void Relay(int fd);

  std::uint16_t m_target;
  std::uint16_t m_port = 0;
  void* m_ctx = nullptr;  // SSL_CTX
  int m_listen = -1;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_handshakes{0};
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<int> m_fds;  // every open socket of a relay, for the shutdown
  std::vector<std::thread> m_relays;
};

}  // namespace kxtest

#endif
