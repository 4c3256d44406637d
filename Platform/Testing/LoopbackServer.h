#ifndef KXTEST_LOOPBACKSERVER_H
#define KXTEST_LOOPBACKSERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KxLoopbackListener.h"

namespace kxtest {

// A scripted TCP peer on a loopback address (127.0.0.1 unless told
// otherwise) for tests of network clients. It binds
// port 0 at construction (read the port with port()) and serves on one
// thread of its own until destroyed; the destructor closes every socket.
// All members are safe to call from any thread.
class LoopbackServer {
 public:
  enum class Mode {
    kScripted,  // each complete request takes the next reply in order
    kSilent,    // accepts and records, never answers
    kRefuse,    // bound but not listening: a connect is refused
  };

  struct Reply {
    std::string bytes;
    bool close = false;  // close the connection once the bytes are sent
  };

  // Returns the length of the first complete request in `buffered`, or 0
  // while more bytes are needed.
  using Framer = std::function<std::size_t(std::string_view buffered)>;

  // A request ends with its first empty line ("\r\n\r\n").
  static std::size_t LineRequestEnd(std::string_view buffered);
  // An HTTP/1.1 request: its headers and a Content-Length body.
  static std::size_t HttpRequestEnd(std::string_view buffered);

  // Computes the reply to one complete request (a peer with state of its
  // own); set `close` to close the connection after it.
  using Responder = std::function<std::string(std::string_view request, bool& close)>;

  explicit LoopbackServer(Mode mode = Mode::kScripted, Framer framer = LineRequestEnd,
                          const std::string& address = "127.0.0.1");
  // Answers every request through `responder` instead of the queued replies.
  LoopbackServer(Responder responder, Framer framer, const std::string& address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }

  // Queues a reply. A complete request that finds the queue empty has its
  // connection closed.
  void AddReply(std::string bytes, bool close = false);

  // The bytes each accepted connection received, in accept order.
  std::vector<std::string> Received() const;
  // Off: bytes arriving from now on are not kept (a long run stays flat);
  // requests are still framed, answered and counted.
  void KeepReceived(bool keep) { m_keep = keep; }
  // The number of complete requests seen so far.
  std::size_t Requests() const { return m_requests.load(); }

 private:
  class Session;
  LoopbackServer(Mode mode, Framer framer, Responder responder, const std::string& address);

  const Mode m_mode;
  const Framer m_framer;
  const Responder m_responder;
  int m_refusing = -1;  // the bound socket of kRefuse
  std::uint16_t m_port = 0;
  std::atomic<std::size_t> m_requests{0};
  std::atomic<bool> m_keep{true};

  mutable std::mutex m_lock;  // guards m_replies and m_received
  std::deque<Reply> m_replies;
  std::vector<std::string> m_received;

  std::unique_ptr<KxLoopbackListener> m_listener;  // last: stops first
};

}  // namespace kxtest

#endif
