#ifndef KXTEST_LOOPBACKCLIENT_H
#define KXTEST_LOOPBACKCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxtest {

// A blocking TCP client of a loopback address (127.0.0.1 unless told
// otherwise) for tests of servers and fakes. Every read waits at most
// `readTimeoutMs`. Owns its socket.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, int readTimeoutMs = 200, const std::string& address = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // 0 when connected, else the connect's errno.
  int connectError() const { return m_connect; }
  // True when every byte was sent.
  bool Send(const std::string& bytes);
  // Reads until `n` bytes arrived, the peer closed or the time-out fired.
  std::string Read(std::size_t n);
  // Reads until the text ends with `suffix`, the peer closed or the time-out fired.
  std::string ReadUntil(const std::string& suffix);
  // After a short Read: whether the peer closed (else the errno is in lastError).
  bool closed() const { return m_closed; }
  int lastError() const { return m_lastErr; }

 private:
  bool ReadSome(std::string& out);

  int m_fd;
  int m_connect = 0;
  int m_lastErr = 0;
  bool m_closed = false;
};

}  // namespace kxtest

#endif
