#ifndef KXLOOPBACKLISTENER_H
#define KXLOOPBACKLISTENER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Serves TCP connections on a loopback address (127.0.0.1 unless told
// otherwise) from one thread of its own, for the
// stand-ins of outside peers. Each accepted connection gets a session from
// the factory; the session is told when its socket is readable and the
// connection is closed when it answers false or at destruction.
class KxLoopbackListener {
 public:
  class Session {
   public:
    virtual ~Session() = default;
    // Reads from `fd` (readable or closed by the peer) and may write to it.
    // Returns false to close the connection.
    virtual bool OnReadable(int fd) = 0;
  };
  using Factory = std::function<std::unique_ptr<Session>()>;

  // Listens on `address`:`port` (port 0 picks a free one) and starts
  // serving. Throws std::runtime_error when it can't listen.
  KxLoopbackListener(std::uint16_t port, Factory factory, const std::string& address = "127.0.0.1");
  // Stops the thread and closes every socket.
  ~KxLoopbackListener();
  KxLoopbackListener(const KxLoopbackListener&) = delete;
  KxLoopbackListener& operator=(const KxLoopbackListener&) = delete;

  std::uint16_t port() const { return m_port; }

  // Sends all of `bytes` unless the peer went away first (no SIGPIPE).
  static void SendAll(int fd, const char* bytes, std::size_t size);

 private:
  void Run();

  const Factory m_factory;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

#endif
